# Corvasta developer entry points. `make demo` and `make test` set up everything they need.
PYTHON   ?= python3
VENV     := .venv
VPY      := $(VENV)/bin/python
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
WERROR   ?= OFF
CMAKE    := $(VENV)/bin/cmake
GEN      := -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja)

.PHONY: all demo docs search-options test test-cpp test-arm64 test-python test-python-all test-python-asan install venv asan tsan crash-soak corruption-soak bench bench-build bench-metric bench-scan bench-sparse bench-hnsw-remove bench-hnsw-filtered bench-insert bench-search bench-binding bench-hnsw bench-ann bench-filtered bench-ingest bench-writes bench-open bench-persist bench-dump bench-sparse-open bench-quant bench-quant-kernels bench-maxsim bench-multi-vector bench-backup bench-collections bench-distributed fuzz fuzz-long clean format bench-search-batch

all: install

$(VENV)/.deps: requirements-dev.txt
	@echo "setting up $(VENV): the build and test tools of requirements-dev.txt (first run only)"
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --disable-pip-version-check -r requirements-dev.txt
	touch $@

venv: $(VENV)/.deps

# Builds the extension (incrementally, in build/<wheel tag>) and installs it into the venv.
install: $(VENV)/.deps
	CORVASTA_WERROR=$(WERROR) $(VPY) scripts/install-with-progress.py

demo: install
	$(VPY) examples/demo.py

# The user guide and API reference (docs/), built with Sphinx into build/docs/ from the
# installed package; any warning fails the build. Open build/docs/index.html.
$(VENV)/.docs-deps: docs/requirements.txt $(VENV)/.deps
	$(VPY) -m pip install --quiet --disable-pip-version-check -r docs/requirements.txt
	touch $@

docs: install $(VENV)/.docs-deps
	rm -rf build/docs
	$(VPY) -m sphinx -W --keep-going -q -b html docs build/docs

# Writes every copy of the search options (signatures, docstrings, the binding's list, the
# docs table) from their table in python/corvasta/_search_options.py.
search-options:
	$(PYTHON) scripts/search_options.py

test-cpp: $(VENV)/.deps
	scripts/ensure-system-deps.sh
	$(CMAKE) -S . -B build/cpp $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCORVASTA_BUILD_TESTS=ON -DCORVASTA_BUILD_EXAMPLES=ON -DCORVASTA_WERROR=$(WERROR)
	$(CMAKE) --build build/cpp -j $(JOBS)
	$(VENV)/bin/ctest --test-dir build/cpp --output-on-failure -j $(JOBS)

# The core and its C++ tests cross-compiled for arm64 Linux (Debian's g++-aarch64-linux-gnu)
# in build/arm64 and run under qemu-user, GoogleTest built for arm64 from its sources first.
# Left out: HnswThreadPool.KeepsWorkingInAForkedChild, whose child forked from a process with
# running threads dies under qemu-user (status 127) before the test's code runs in it.
ARM64 := build/arm64
ARM64_TOOLCHAIN := -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/aarch64-linux-gnu.cmake)
test-arm64: $(VENV)/.deps
	scripts/ensure-arm64-deps.sh
	$(CMAKE) -S /usr/src/googletest -B $(ARM64)/googletest $(GEN) $(ARM64_TOOLCHAIN) -DCMAKE_BUILD_TYPE=Release \
		-DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX=$(abspath $(ARM64)/gtest)
	$(CMAKE) --build $(ARM64)/googletest -j $(JOBS) --target install
	$(CMAKE) -S . -B $(ARM64)/core $(GEN) $(ARM64_TOOLCHAIN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCORVASTA_BUILD_TESTS=ON -DCORVASTA_WERROR=$(WERROR) -DGTest_DIR=$(abspath $(ARM64)/gtest/lib/cmake/GTest)
	$(CMAKE) --build $(ARM64)/core -j $(JOBS)
	$(VENV)/bin/ctest --test-dir $(ARM64)/core --output-on-failure -j $(JOBS) \
		-E '^HnswThreadPool\.KeepsWorkingInAForkedChild$$'

test-python: install
	$(VPY) -m pytest -q tests

# Everything CI checks: the C++ tests (here and, cross-compiled, on arm64 under qemu-user), the
# Python tests, the documentation build and a short run of every fuzz target. The Python tests of the optional extras (Ray, pyarrow, the example models'
# runtimes) run rather than skip: requirements-dev.txt installs the extras, and a skip for a
# missing module fails the run.
test: test-cpp test-arm64 test-python-all docs
	$(MAKE) fuzz FUZZ_SECONDS=$${FUZZ_SECONDS:-8}

test-python-all: install
	$(VPY) -m pytest -q --require-extras tests

# The C++ tests built and run with AddressSanitizer and UndefinedBehaviorSanitizer.
asan: $(VENV)/.deps
	scripts/ensure-system-deps.sh
	$(CMAKE) -S . -B build/asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCORVASTA_SANITIZE=ON \
		-DCORVASTA_BUILD_TESTS=ON -DCORVASTA_WERROR=$(WERROR)
	$(CMAKE) --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 CORVASTA_FAULT_STRIDE=$${CORVASTA_FAULT_STRIDE:-3} \
		$(VENV)/bin/ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# The Python tests against the native module built with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/asan-python (the install in .venv/ is left alone): the
# module and the package's Python sources go into build/asan-python/site, first on PYTHONPATH.
# RelWithDebInfo, not Debug: unoptimised, the threaded test of test_concurrency.py needs about
# the 120 s its writers are given. ASAN_PYTEST_ARGS passes options to pytest (e.g. "-k bulk").
ASAN_PY_BUILD := build/asan-python
ASAN_PYTEST_ARGS ?= -q
test-python-asan: $(VENV)/.deps
	$(CMAKE) -S . -B $(ASAN_PY_BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVASTA_SANITIZE=ON \
		-DCORVASTA_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(abspath $(VPY)) -DCORVASTA_WERROR=$(WERROR)
	$(CMAKE) --build $(ASAN_PY_BUILD) -j $(JOBS)
	rm -rf $(ASAN_PY_BUILD)/site
	mkdir -p $(ASAN_PY_BUILD)/site/corvasta/_cli
	cp python/corvasta/*.py python/corvasta/py.typed $(ASAN_PY_BUILD)/site/corvasta/
	cp python/corvasta/_cli/*.py $(ASAN_PY_BUILD)/site/corvasta/_cli/
	mkdir -p $(ASAN_PY_BUILD)/site/corvasta/distributed
	cp python/corvasta/distributed/*.py $(ASAN_PY_BUILD)/site/corvasta/distributed/
	$(CMAKE) --install $(ASAN_PY_BUILD) --prefix $(ASAN_PY_BUILD)/site
	scripts/run-python-asan.sh $(VPY) $(ASAN_PY_BUILD) $(ASAN_PY_BUILD)/site $(ASAN_PYTEST_ARGS) tests

# The multi-threaded tests (ctest label "threaded") under ThreadSanitizer.
tsan: $(VENV)/.deps
	scripts/ensure-system-deps.sh
	$(CMAKE) -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVASTA_BUILD_TESTS=ON \
		-DCORVASTA_WERROR=$(WERROR) -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
		-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	$(CMAKE) --build build/tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 die_after_fork=0" $(VENV)/bin/ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L threaded

# The crash loops of the Python tests, 1,000 rounds per sync mode and per loop, and 400 kills
# of copies over logged writes (the test run does a few).
crash-soak: install
	CORVASTA_CRASH_ROUNDS=$${CORVASTA_CRASH_ROUNDS:-1000} CORVASTA_COPY_KILLS=$${CORVASTA_COPY_KILLS:-400} \
		$(VPY) -m pytest -q -s tests/test_crash_loop.py tests/test_crash_copies.py

# Thousands of damaged snapshots, logs, backups and quantizer files (40 per file in the suite).
corruption-soak: install
	CORVASTA_CORRUPTION_ROUNDS=$${CORVASTA_CORRUPTION_ROUNDS:-2000} $(VPY) -m pytest -q tests/test_corruption.py

# libFuzzer targets for every file the database reads (fuzz/), built with clang 16, ASan and
# UBSan in build/fuzz, each run FUZZ_SECONDS from seeds written by the database's own writers.
# C sources (SimSIMD) are compiled with gcc: clang 16 crashes on them.
FUZZ_SECONDS ?= 10
fuzz: $(VENV)/.deps
	scripts/ensure-fuzz-deps.sh
	$(CMAKE) -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVASTA_BUILD_FUZZ=ON \
		-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=clang++-16 -DCORVASTA_WERROR=$(WERROR)
	$(CMAKE) --build build/fuzz -j $(JOBS)
	fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

fuzz-long:
	$(MAKE) fuzz FUZZ_SECONDS=600

bench-build: $(VENV)/.deps
	$(CMAKE) -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DCORVASTA_BUILD_BENCH=ON

bench-metric: bench-build
	$(CMAKE) --build build/bench -j $(JOBS) --target metric_bench
	build/bench/bench/metric_bench

# The exact scan from C++, for profiling: SCAN_BENCH_ARGS="records repetitions dim arena filter".
bench-scan: bench-build
	$(CMAKE) --build build/bench -j $(JOBS) --target scan_bench
	build/bench/bench/scan_bench $(SCAN_BENCH_ARGS)

# One upsert and one delete carrying sparse terms at 20,000 and 200,000 records, from C++:
# SPARSE_BENCH_ARGS="repetitions records..." (default "21 20000 200000").
bench-sparse: bench-build
	$(CMAKE) --build build/bench -j $(JOBS) --target sparse_bench
	build/bench/bench/sparse_bench $(SPARSE_BENCH_ARGS)

# Removing 1% and 10% of an HNSW graph's points against building the rest anew, from C++:
# HNSW_REMOVE_BENCH_ARGS="points dimension m ef_construction" (default "100000 32 16 200").
bench-hnsw-remove: bench-build
	$(CMAKE) --build build/bench -j $(JOBS) --target hnsw_remove_bench
	build/bench/bench/hnsw_remove_bench $(HNSW_REMOVE_BENCH_ARGS)

# The filtered HNSW search at 50%, 10%, 1% and 0.1% admitted (at random and by cluster)
# against the unfiltered search and an exact scan over the admitted points, from C++:
# HNSW_FILTERED_BENCH_ARGS="points dimension m ef_construction queries" (default "100000 32 16 100 200").
bench-hnsw-filtered: bench-build
	$(CMAKE) --build build/bench -j $(JOBS) --target hnsw_filtered_bench
	build/bench/bench/hnsw_filtered_bench $(HNSW_FILTERED_BENCH_ARGS)

# The quantizers' code scans against an exact float scan, and product-quantization training:
# QUANT_KERNELS_BENCH_ARGS="rows dim queries pq_rows pq_dim pq_m pq_iterations"
# (default "200000 384 20 100000 128 16 20").
bench-quant-kernels: bench-build
	$(CMAKE) --build build/bench -j $(JOBS) --target quant_bench
	build/bench/bench/quant_bench $(QUANT_KERNELS_BENCH_ARGS)

# Multi-vector MaxSim from C++: exact over every record, the two-bit pass, pre-selection with
# rescoring and its recall@10: MAXSIM_BENCH_ARGS="docs tokens dim query_tokens queries metric"
# (default "10000 32 128 32 20 dotproduct").
bench-maxsim: bench-build
	$(CMAKE) --build build/bench -j $(JOBS) --target maxsim_bench
	build/bench/bench/maxsim_bench $(MAXSIM_BENCH_ARGS)

# Backup and restore of a 1,000,000 x 128 database against cp of its files (with and without
# sync), and cp plus an open: BACKUP_BENCH_ARGS="records dimension repetitions ef_construction"
# (default "1000000 128 3 40").
bench-backup: bench-build
	$(CMAKE) --build build/bench -j $(JOBS) --target backup_bench
	build/bench/bench/backup_bench $(BACKUP_BENCH_ARGS)

bench-insert: install
	$(VPY) bench/insert_bench.py

bench-search: install
	$(VPY) bench/search_bench.py

# The cost of the Python class Database per call over the native object it wraps.
bench-binding: install
	$(VPY) bench/binding_bench.py $(BINDING_BENCH_ARGS)

# Our HNSW graph beside the peer library of bench/requirements.txt, in one process.
# HNSW_BENCH_ARGS passes options to the script (see bench/hnsw_bench.py --help).
bench-hnsw: bench-build
	$(VPY) -m pip install --quiet --disable-pip-version-check -r bench/requirements.txt
	$(CMAKE) -S . -B build/bench -DCORVASTA_BUILD_HNSW_BENCH=ON -DPython_EXECUTABLE=$(abspath $(VPY))
	$(CMAKE) --build build/bench -j $(JOBS) --target _corvasta_hnsw_bench
	PYTHONPATH=$(abspath build/bench/bench) $(VPY) bench/hnsw_bench.py $(HNSW_BENCH_ARGS)

bench-ann: install
	$(VPY) -m pip install --quiet --disable-pip-version-check -r bench/requirements.txt
	$(VPY) bench/ann_bench.py $(ANN_BENCH_ARGS)

# Filtered search (40%, 10%, 1%, 0.1% of the records, with and without a payload index) beside
# hnswlib with a filter callable, plus memory after a read-only open and during the ingest:
# FILTERED_BENCH_ARGS="--n 1000000 --dim 128" or "--quick" (see bench/filtered_bench.py --help).
bench-filtered: install
	$(VPY) -m pip install --quiet --disable-pip-version-check -r bench/requirements.txt
	$(VPY) bench/filtered_bench.py $(FILTERED_BENCH_ARGS)

# search_batch against hnswlib's batched knn_query, and one search against one knn_query, on
# the same number of threads. SEARCH_BATCH_BENCH_ARGS passes options (see --help).
bench-search-batch: install
	$(VPY) -m pip install --quiet --disable-pip-version-check -r bench/requirements.txt
	$(VPY) bench/search_batch_bench.py $(SEARCH_BATCH_BENCH_ARGS)

bench-ingest: install
	$(VPY) -m pip install --quiet --disable-pip-version-check -r bench/requirements.txt
	$(VPY) bench/ingest_bench.py $(INGEST_BENCH_ARGS)

# Everyday writes as a database grows (single writes, close, batches, the demo's loop, recall
# after churn); WRITES_BENCH_ARGS="--sizes 20000:384,1000000:128 --budget 60".
bench-writes: install
	$(VPY) bench/writes_bench.py $(WRITES_BENCH_ARGS)

# Open after a clean close, open replaying a log, upsert_many and close at 1,000,000 x 128,
# this build against another one (OPEN_BENCH_ARGS="--base-python <its interpreter> [--quick]").
# Graph dump and load against write+fsync / read of the same bytes and the peer library's
# save and load (bench/dump_bench.py): DUMP_BENCH_ARGS="--quick" or "--base-binary <old build>".
bench-dump: bench-build
	$(VPY) -m pip install --quiet --disable-pip-version-check -r bench/requirements.txt
	$(CMAKE) --build build/bench -j $(JOBS) --target dump_bench
	$(VPY) bench/dump_bench.py $(DUMP_BENCH_ARGS)

bench-open: install
	$(VPY) bench/open_bench.py $(OPEN_BENCH_ARGS)

# Open, close and checkpoint costs beside their peers in the same run (reading the files, write +
# fsync of the same bytes, hnswlib's load_index), at 1,000,000 x 128 and 200,000 x 384:
# PERSIST_BENCH_ARGS="--quick", "--size 200000:128", "--dir /var/tmp/persist --only open,crash"
# (see bench/persist_bench.py --help).
bench-persist: install
	$(VPY) -m pip install --quiet --disable-pip-version-check -r bench/requirements.txt
	$(VPY) bench/persist_bench.py $(PERSIST_BENCH_ARGS)

# Open of a hybrid database of 20,000 man pages against the same database without sparse terms
# and the read of its .sparse file (SPARSE_OPEN_BENCH_ARGS="--base-python <its interpreter> [--quick]").
bench-sparse-open: install
	$(VPY) bench/sparse_open_bench.py $(SPARSE_OPEN_BENCH_ARGS)

bench-quant: install
	$(VPY) -m pip install --quiet --disable-pip-version-check -r bench/requirements.txt
	$(VPY) bench/quant_bench.py $(QUANT_BENCH_ARGS)

bench-multi-vector: install
	$(VPY) bench/multi_vector_bench.py $(MULTI_VECTOR_BENCH_ARGS)

# A Transaction's commit against upsert_many of the same 10,000 records; backup and restore of a
# 1,000,000 x 128 database from Python against cp of the same files (and cp plus open):
# COLLECTIONS_BENCH_ARGS="--n 200000" (see bench/collections_bench.py --help).
bench-collections: install
	$(VPY) bench/collections_bench.py $(COLLECTIONS_BENCH_ARGS)

# Two shards on a local Ray cluster against one database: the distributed build against one
# bulk_ingest_array, query p50 and throughput, exact answers equal (Ray comes with requirements-dev.txt):
# DISTRIBUTED_BENCH_ARGS="--n 200000" (see bench/distributed_bench.py --help).
bench-distributed: install
	$(VPY) bench/distributed_bench.py $(DISTRIBUTED_BENCH_ARGS)

bench: bench-backup bench-metric bench-scan bench-sparse bench-hnsw-remove bench-hnsw-filtered bench-insert bench-search bench-binding bench-hnsw bench-ann bench-filtered bench-ingest bench-writes bench-quant-kernels bench-maxsim bench-quant bench-multi-vector bench-collections bench-search-batch bench-distributed

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build $(VENV)
