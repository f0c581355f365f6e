/*
 * Builds the names of the files that sit beside a database file, and reads a directory entry back
 * into the kind of file its name stands for. Both directions share one set of suffix constants, so
 * a changed suffix changes what is written and what is recognised together. Parsing works on the
 * text alone, while DirectoryEntries adds what a directory listing shows: its constructor gathers
 * the .vdb names and reads the first bytes of the doubtful ones, and the ownership queries then
 * work from those sets without touching the disk. Those queries settle the case where one database
 * file name extends another, so that an entry is not credited to the shorter name when a longer
 * database has it.
 */
#include "storage/file_names.h"

#include <algorithm>
#include <cstring>

#include "storage/byte_io.h"
#include "storage/encoding.h"
#include "storage/fs.h"
#include "storage/snapshot.h"

namespace corvasta {

namespace {

constexpr std::string_view kVdb = ".vdb";
constexpr std::string_view kWal = ".wal";
constexpr std::string_view kReplacedWal = ".wal.old";
constexpr std::string_view kLock = ".lock";
constexpr std::string_view kLockIntent = ".lock.intent";
constexpr std::string_view kTmp = ".tmp";
constexpr std::string_view kAnn = ".ann";
constexpr std::string_view kSparse = ".sparse";
constexpr std::string_view kPayload = ".pidx";
constexpr std::string_view kArena = ".col.vector";
constexpr std::string_view kQuant = ".quant";
constexpr std::string_view kQuantTmp = ".quant~";
constexpr std::string_view kMultiVector = ".mvquant.";
// Differs from kMultiVector in its last character, so neither prefix matches the other's files.
// The mark stands before the space name because that name may be any text, including one that ends
// in ".tmp".
constexpr std::string_view kMultiVectorTmp = ".mvquant~";
constexpr std::string_view kDumpInfix = ".ann.";
constexpr std::string_view kGraphPart = ".hnsw.graph";
constexpr std::string_view kDataPart = ".hnsw.data";

// The suffixes that name one file each, and what it is.
struct FixedSuffix {
    std::string_view suffix;
    FileKind kind;
};
// parse_file_name compares these with the whole suffix, so ".lock" does not catch ".lock.intent"
// and ".ann" does not catch a dump name. The order matters only to fixed_sidecar_paths, which
// returns its paths in it.
constexpr FixedSuffix kFixed[] = {
    {kWal, FileKind::Log},
    {kReplacedWal, FileKind::Log},
    {kLock, FileKind::Lock},
    {kLockIntent, FileKind::LockIntent},
    {kTmp, FileKind::Temporary},
    {kAnn, FileKind::AnnManifest},
    {kSparse, FileKind::SparseIndex},
    {kArena, FileKind::VectorArena},
    {kPayload, FileKind::PayloadDefinitions},
    {kQuant, FileKind::Quantizer},
    {kQuantTmp, FileKind::Temporary},
};

std::string with(const std::string& path, std::string_view suffix) { return path + std::string(suffix); }

// On a mismatch `s` stays untouched, so a caller can go on to try another reading. A text shorter
// than `lit` is simply a mismatch, as substr clamps the length.
bool take_literal(std::string_view& s, std::string_view lit) {
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
}

// Consumes the longest run of characters from `s` that `pred` accepts; returns its length.
template <typename Pred>
std::size_t take_while(std::string_view& s, Pred pred) {
    std::size_t n = 0;
    while (n < s.size() && pred(s[n])) ++n;
    s.remove_prefix(n);
    return n;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// "_", a marker of its own ("-" for the scope) or an even run of lower-case hex digits.
bool take_name_part(std::string_view& s, bool scope) {
    if (!s.empty() && (s[0] == '_' || (scope && s[0] == '-'))) {
        s.remove_prefix(1);
        return true;
    }
    // hex_part writes two digits for a byte, so an odd run cannot be its output: "6162" passes,
    // "616" does not. The run is consumed even on failure, which does no harm because parse_dump
    // works on its own view and gives up then.
    const std::size_t n = take_while(s, is_lower_hex);
    return n != 0 && n % 2 == 0;
}

// An optional ".s<digits>" and then the part's extension, all of `s`.
std::optional<DumpPart> take_dump_tail(std::string_view s) {
    // The digits are demanded only once ".s" was there. ".s12.hnsw.graph" loses ".s" and "12" and
    // leaves ".hnsw.graph", a graph part; ".hnsw.data" has no ".s" and goes straight to the
    // comparison; ".s.hnsw.data" is refused.
    if (take_literal(s, ".s") && take_while(s, is_digit) == 0) return std::nullopt;
    if (s == kGraphPart) return DumpPart::Graph;
    if (s == kDataPart) return DumpPart::Data;
    return std::nullopt;
}

// Reads `suffix` (what follows the database file name) as a dump name.
std::optional<ParsedFileName> parse_dump(std::string_view suffix, std::string_view entry) {
    std::string_view s = suffix;
    if (!take_literal(s, kDumpInfix) || !take_name_part(s, true) || !take_literal(s, ".") ||
        !take_name_part(s, false)) {
        return std::nullopt;
    }
    const std::optional<DumpPart> part = take_dump_tail(s);
    if (!part) return std::nullopt;
    // The extension is cut from the full entry, so the segment mark stays in the name:
    // "a.vdb.ann._._.s0.hnsw.graph" yields "a.vdb.ann._._.s0", which dump_file_name turns back
    // into the entry.
    const std::size_t ext = *part == DumpPart::Graph ? kGraphPart.size() : kDataPart.size();
    return ParsedFileName{FileKind::Graph, entry.substr(0, entry.size() - ext), *part, {}};
}

// Lower-case hex of the bytes, "ab" giving "6162", so that any text, even with dots or slashes,
// becomes a part that take_name_part can delimit. Empty text would leave nothing between the dots
// and becomes "_", which hex never produces.
std::string hex_part(const std::string& s) {
    if (s.empty()) return "_";
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 2);
    // The unsigned type matters: a plain char from 0x80 up may be negative, and the shift would
    // then give a negative index.
    for (const unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace

std::string_view file_kind_name(FileKind kind) noexcept {
    switch (kind) {
        case FileKind::Snapshot:
            return "snapshot";
        case FileKind::Log:
            return "log";
        case FileKind::Lock:
            return "lock";
        case FileKind::LockIntent:
            return "lock intent";
        case FileKind::AnnManifest:
            return "ann manifest";
        case FileKind::Graph:
            return "graph";
        case FileKind::SparseIndex:
            return "sparse index";
        case FileKind::VectorArena:
            return "vector arena";
        case FileKind::PayloadDefinitions:
            return "payload index definitions";
        case FileKind::Quantizer:
            return "quantizer";
        case FileKind::MultiVectorQuantizer:
            return "multi-vector quantizer";
        case FileKind::Temporary:
            return "temporary";
        // The switch has no default, which lets a compiler warn about a kind added without a name
        // here.
        case FileKind::Other:
            break;
    }
    return "other";
}

// Nothing is returned when `entry` does not belong to the name at all; Other means that it extends
// the name with a dot but has no known form. For "a.vdb", the entry "a.vdb2" gives nothing and
// "a.vdb.xyz" gives Other. The DumpPart has meaning for the Graph kind alone and is a filler
// elsewhere.
std::optional<ParsedFileName> parse_file_name(std::string_view db_file_name, std::string_view entry) {
    if (entry.substr(0, db_file_name.size()) != db_file_name) return std::nullopt;
    const std::string_view suffix = entry.substr(db_file_name.size());
    if (suffix.empty()) return ParsedFileName{FileKind::Snapshot, {}, DumpPart::Graph, {}};
    if (suffix[0] != '.') return std::nullopt;
    for (const FixedSuffix& f : kFixed) {
        if (suffix == f.suffix) return ParsedFileName{f.kind, {}, DumpPart::Graph, {}};
    }
    if (auto dump = parse_dump(suffix, entry)) return dump;
    // A space name is any non-empty text, so these come before the temporary files: the
    // parameters of a space named "x.tmp" end in ".tmp".
    if (suffix.size() > kMultiVector.size() && suffix.substr(0, kMultiVector.size()) == kMultiVector) {
        return ParsedFileName{FileKind::MultiVectorQuantizer, {}, DumpPart::Graph, suffix.substr(kMultiVector.size())};
    }
    const bool temporary = suffix.substr(0, kMultiVectorTmp.size()) == kMultiVectorTmp ||
                           (suffix.size() >= kTmp.size() && suffix.substr(suffix.size() - kTmp.size()) == kTmp);
    return ParsedFileName{temporary ? FileKind::Temporary : FileKind::Other, {}, DumpPart::Graph, {}};
}

std::string wal_path(const std::string& db_path) { return with(db_path, kWal); }
std::string replaced_log_path(const std::string& db_path) { return with(db_path, kReplacedWal); }
std::string lock_path(const std::string& db_path) { return with(db_path, kLock); }
std::string lock_intent_path(const std::string& db_path) { return with(db_path, kLockIntent); }
std::string ann_manifest_path(const std::string& db_path) { return with(db_path, kAnn); }
std::string sparse_index_path(const std::string& db_path) { return with(db_path, kSparse); }
std::string payload_index_path(const std::string& db_path) { return with(db_path, kPayload); }
std::string vector_arena_path(const std::string& db_path) { return with(db_path, kArena); }
std::string quantization_params_path(const std::string& db_path) { return with(db_path, kQuant); }
std::string quantization_params_tmp_path(const std::string& db_path) { return with(db_path, kQuantTmp); }
std::string multi_vector_quantization_params_path(const std::string& db_path, std::string_view space) {
    return with(db_path, kMultiVector) + std::string(space);
}
std::string multi_vector_quantization_params_tmp_path(const std::string& db_path, std::string_view space) {
    return with(db_path, kMultiVectorTmp) + std::string(space);
}
// Works on a sidecar's path as well as on the database's: "a.vdb.wal" gives "a.vdb.wal.tmp", which
// parse_file_name knows by its ending.
std::string temporary_path(const std::string& file_path) { return with(file_path, kTmp); }

std::vector<std::string> fixed_sidecar_paths(const std::string& db_path) {
    std::vector<std::string> out;
    for (const FixedSuffix& f : kFixed) {
        // The lock files are left out because a flock stays with the open file: if one were
        // removed or replaced by way of this list, another handle could lock a new file at the
        // same path. Dumps and multi-vector parameters are missing too, as their names vary.
        if (f.kind != FileKind::Lock && f.kind != FileKind::LockIntent) out.push_back(with(db_path, f.suffix));
    }
    return out;
}

// Returns a bare name without the directory. For "/d/a.vdb", namespace "x" and an empty vector
// name it is "a.vdb.ann.78._". With `legacy`, the empty namespace gets its former "_".
std::string ann_basename(const std::string& db_path, const std::optional<std::string>& ns,
                         const std::string& vector_name, bool legacy) {
    std::string file = fs::file_name(db_path);
    if (file.empty() || utf8_error(file)) file = "corvasta";
    // The empty namespace once shared "_" with the global index, so their files overwrote
    // each other; it is "-" now (never produced by the hex encoding).
    const std::string scope = !ns ? "_" : (ns->empty() && !legacy ? "-" : hex_part(*ns));
    return file + std::string(kDumpInfix) + scope + "." + hex_part(vector_name);
}

std::string dump_segment_name(const std::string& base, std::size_t segments, std::size_t i) {
    // Zero or one segment keeps the plain base and ignores `i`; with three, the last is
    // "<base>.s2".
    return segments <= 1 ? base : base + ".s" + std::to_string(i);
}

std::string dump_file_name(const std::string& name, DumpPart part) {
    return with(name, part == DumpPart::Graph ? kGraphPart : kDataPart);
}

bool is_dump_of_base(std::string_view base, std::string_view entry) {
    // The rest must be a complete tail, so base "a.vdb.ann._.61" does not claim
    // "a.vdb.ann._.6162.hnsw.graph", where "62.hnsw.graph" is left over.
    return entry.substr(0, base.size()) == base && take_dump_tail(entry.substr(base.size())).has_value();
}

bool is_ann_dump_name(std::string_view db_file_name, std::string_view entry) {
    const auto parsed = parse_file_name(db_file_name, entry);
    return parsed && parsed->kind == FileKind::Graph;
}

bool has_vdb_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    // A name that is nothing but ".vdb" has no stem and does not count. The match is
    // case-sensitive.
    return dot != std::string_view::npos && dot != 0 && name.substr(dot) == kVdb;
}

std::string vdb_file_name(std::string_view stem) { return std::string(stem) + std::string(kVdb); }

std::string_view vdb_file_stem(std::string_view name) {
    return has_vdb_extension(name) ? name.substr(0, name.size() - kVdb.size()) : name;
}

namespace {

// Whether `name` reads as a sidecar of some database file name that it extends.
bool named_like_a_sidecar(std::string_view name) {
    // The search starts at 1 so that the owner is never empty. In "a.vdb.mvquant.b.vdb" the owner
    // "a" gives Other, then "a.vdb" gives the parameters of a space named "b.vdb".
    for (std::size_t dot = name.find('.', 1); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
        const auto parsed = parse_file_name(name.substr(0, dot), name);
        if (parsed && parsed->kind != FileKind::Other) return true;
    }
    return false;
}

}  // namespace

bool begins_with_snapshot_magic(const std::string& path) {
    auto src = FileSource::open(path, sizeof kSnapshotMagic);
    char magic[sizeof kSnapshotMagic];
    // The checks run in this order because `src` may be dereferenced only after a successful open,
    // and `magic` holds nothing to compare until the read succeeds.
    return src.ok() && (*src)->read(magic, sizeof magic).ok() && std::memcmp(magic, kSnapshotMagic, sizeof magic) == 0;
}

DirectoryEntries::DirectoryEntries(const std::string& dir, std::vector<std::string> names) : names_(std::move(names)) {
    // owned_by and ann_dumps_of walk this list, so their results come out sorted.
    std::sort(names_.begin(), names_.end());
    for (const std::string& name : names_) {
        if (!has_vdb_extension(name)) continue;
        vdb_names_.insert(name);
        // Only a .vdb name that could also be a sidecar is opened; its content then outranks its
        // name.
        if (named_like_a_sidecar(name) && begins_with_snapshot_magic(fs::join(dir, name))) {
            snapshots_named_like_sidecars_.insert(name);
        }
    }
}

// `file` counts as a database name even when the listing lacks it. An owner in neither place is
// passed over, so "a.vdb.mvquant.b.vdb" is a sidecar only while "a.vdb" is known.
bool DirectoryEntries::is_sidecar(std::string_view name, std::string_view file) const {
    if (snapshots_named_like_sidecars_.find(name) != snapshots_named_like_sidecars_.end()) return false;
    // A shorter database file name of which `name` is a sidecar ends before one of its dots.
    for (std::size_t dot = name.find('.', 1); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
        const std::string_view owner = name.substr(0, dot);
        if (owner != file && vdb_names_.find(owner) == vdb_names_.end()) continue;
        const auto parsed = parse_file_name(owner, name);
        if (parsed && parsed->kind != FileKind::Other) return true;
    }
    return false;
}

bool DirectoryEntries::is_database_file(std::string_view name) const {
    // The empty `file` matches no owner, since an owner has at least one character, so the listing
    // alone decides.
    return has_vdb_extension(name) && vdb_names_.find(name) != vdb_names_.end() && !is_sidecar(name, {});
}

// Entries of kind Other are owned too, and a file owns itself. With "a.vdb.b.vdb" listed,
// "a.vdb.b.vdb.wal" is not owned by "a.vdb", because the longer name is a database of its own.
bool DirectoryEntries::owns(std::string_view file, std::string_view entry) const {
    if (!parse_file_name(file, entry)) return false;
    // A longer database file that `entry` is, or extends with a dot, owns it instead.
    for (std::size_t end = file.size() + 1; end <= entry.size(); ++end) {
        if (end != entry.size() && entry[end] != '.') continue;
        const std::string_view longer = entry.substr(0, end);
        // Passing `file` on keeps its own sidecars from posing as longer databases:
        // "a.vdb.mvquant.b.vdb" stays with "a.vdb" unless it begins with the snapshot magic.
        if (has_vdb_extension(longer) && vdb_names_.find(longer) != vdb_names_.end() && !is_sidecar(longer, file)) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> DirectoryEntries::owned_by(std::string_view file) const {
    std::vector<std::string> out;
    for (const std::string& name : names_) {
        if (owns(file, name)) out.push_back(name);
    }
    return out;
}

std::vector<std::string> DirectoryEntries::ann_dumps_of(std::string_view file) const {
    std::vector<std::string> out;
    for (const std::string& name : names_) {
        if (is_ann_dump_name(file, name) && owns(file, name)) out.push_back(name);
    }
    return out;
}

}  // namespace corvasta
