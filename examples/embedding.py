"""Sentence embeddings for the examples: all-MiniLM-L6-v2 run with ONNX Runtime.

The model is the ONNX export of all-MiniLM-L6-v2 published as ``Xenova/all-MiniLM-L6-v2``
(384 dimensions). The first use downloads ``onnx/model.onnx`` (about 90 MB) and
``tokenizer.json`` with ``huggingface_hub`` into its usual cache (``~/.cache/huggingface``,
or ``HF_HOME``); later runs read the cache. An embedding is the mean of the token vectors
over the attention mask, scaled to unit length, as the sentence-transformers recipe for
this model does, so cosine similarity and dot product give the same ranking.

Needs ``pip install 'corvasta[examples]'`` (numpy, onnxruntime, tokenizers, huggingface_hub).
"""

import argparse
import os
import time
from typing import Any, List, Optional, Sequence

try:
    import numpy as np
    import onnxruntime
    import tokenizers
    from huggingface_hub import hf_hub_download
except ImportError as e:
    raise SystemExit(f"the embedding examples need {e.name}: pip install 'corvasta[examples]'") from e

DEFAULT_MODEL = "Xenova/all-MiniLM-L6-v2"
# The sequence length sentence-transformers uses for this model; longer texts are cut.
DEFAULT_MAX_TOKENS = 256


class ModelUnavailableError(RuntimeError):
    """The model files could not be fetched from the hub (nor found in the local cache)."""


def fetch_model_file(repo_id: str, filename: str, revision: Optional[str] = None) -> str:
    """Return the local path of one file of a model repository, downloading it on first use."""
    try:
        return hf_hub_download(repo_id, filename, revision=revision)
    except Exception as e:  # network, HTTP and cache errors all mean the same thing here
        endpoint = os.environ.get("HF_ENDPOINT", "https://huggingface.co")
        raise ModelUnavailableError(
            f"could not fetch the embedding model file {filename!r} of {repo_id!r} from {endpoint} "
            f"({type(e).__name__}: {e}); the first run needs access to the Hugging Face Hub, "
            f"later runs use the local cache") from e


class _Tokenizer:
    """A fast tokenizer that pads each batch to its longest text, over the API of the
    ``tokenizers`` package before 1.0 (settings on the tokenizer) and from 1.0 on (a compiled
    tokenizer)."""

    def __init__(self, path: str, max_tokens: int) -> None:
        tokenizer = tokenizers.Tokenizer.from_file(path)
        if hasattr(tokenizer, "compile"):
            # tokenizer.json of this model pads every text to 128 tokens: pad to the batch instead.
            tokenizer.padding = tokenizers.Padding(pad_id=0, pad_token="[PAD]", length=None)
            tokenizer.truncation = tokenizers.Truncation(max_length=max_tokens)
            self._encoder: Any = tokenizer.compile()
        else:
            tokenizer.enable_padding(pad_id=0, pad_token="[PAD]")
            tokenizer.enable_truncation(max_length=max_tokens)
            self._encoder = tokenizer

    def encode_batch(self, texts: Sequence[str]) -> Any:
        encodings = self._encoder.encode_batch(list(texts))
        ids = np.array([e.ids for e in encodings], dtype=np.int64)
        mask = np.array([e.attention_mask for e in encodings], dtype=np.int64)
        type_ids = np.array([e.type_ids for e in encodings], dtype=np.int64)
        return ids, mask, type_ids


class Embedder:
    """Turns texts into unit-length float32 vectors, in batches.

    >>> embedder = Embedder()
    >>> vectors = embedder.embed(["a first text", "a second one"])   # shape (2, 384)
    """

    def __init__(self, model: str = DEFAULT_MODEL, revision: Optional[str] = None, batch_size: int = 32,
                 max_tokens: int = DEFAULT_MAX_TOKENS, threads: Optional[int] = None) -> None:
        if batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, got {batch_size}")
        started = time.perf_counter()
        model_path = fetch_model_file(model, "onnx/model.onnx", revision)
        tokenizer_path = fetch_model_file(model, "tokenizer.json", revision)
        self.model = model
        self.batch_size = batch_size
        self._tokenizer = _Tokenizer(tokenizer_path, max_tokens)
        options = onnxruntime.SessionOptions()
        if threads is not None:
            options.intra_op_num_threads = threads
        self._session = onnxruntime.InferenceSession(model_path, options, providers=["CPUExecutionProvider"])
        self._input_names = {i.name for i in self._session.get_inputs()}
        self.dimension = int(self._session.get_outputs()[0].shape[-1])
        self.load_seconds = time.perf_counter() - started

    def embed(self, texts: Sequence[str]) -> Any:
        """Return a C-contiguous float32 matrix with one unit-length row per text."""
        if isinstance(texts, str):
            raise TypeError("embed() takes a sequence of texts; use embed_one() for a single text")
        out = np.empty((len(texts), self.dimension), dtype=np.float32)
        # Texts of similar length share a batch, so little of each batch is padding.
        order = sorted(range(len(texts)), key=lambda i: len(texts[i]))
        for start in range(0, len(order), self.batch_size):
            rows = order[start:start + self.batch_size]
            out[rows] = self._embed_batch([texts[i] for i in rows])
        return out

    def embed_one(self, text: str) -> Any:
        """Return the unit-length float32 vector of one text."""
        return self.embed([text])[0]

    def _embed_batch(self, texts: List[str]) -> Any:
        ids, mask, type_ids = self._tokenizer.encode_batch(texts)
        feeds = {"input_ids": ids, "attention_mask": mask, "token_type_ids": type_ids}
        tokens = self._session.run(None, {k: v for k, v in feeds.items() if k in self._input_names})[0]
        # Mean pooling over the real tokens (padding masked out), then L2 normalisation.
        weights = mask[:, :, None].astype(np.float32)
        pooled = (tokens * weights).sum(axis=1) / np.clip(weights.sum(axis=1), 1e-9, None)
        norms = np.linalg.norm(pooled, axis=1, keepdims=True)
        return pooled / np.clip(norms, 1e-12, None)


def positive_int(text: str) -> int:
    """An argparse type: a whole number of at least 1."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 1, got {text!r}")
    return value


def add_model_arguments(parser: Any) -> None:
    """The command-line options the embedding examples share."""
    parser.add_argument("--model", default=DEFAULT_MODEL,
                        help=f"Hugging Face repository of an ONNX sentence-embedding model (default {DEFAULT_MODEL})")
    parser.add_argument("--batch-size", type=positive_int, default=32, help="texts per model call (default 32)")


def embedder_from_arguments(args: Any) -> Embedder:
    """Load the model the options name, or stop with a message saying why it is unavailable."""
    try:
        embedder = Embedder(args.model, batch_size=args.batch_size)
    except ModelUnavailableError as e:
        raise SystemExit(f"error: {e}") from e
    print(f"model {embedder.model}: {embedder.dimension} dimensions, loaded in {embedder.load_seconds:.1f} s")
    return embedder
