"""A tour of Corvasta: open a database, write records, filter, page and search them, and
see every write survive a reopen."""

import os
import tempfile

import corvasta

ARTICLES = [
    ("a1", [0.9, 0.1, 0.0, 0.2], "cats purr and nap", {"topic": "cats", "year": 2019, "tags": ["pets", "fur"]}),
    ("a2", [0.8, 0.3, 0.1, 0.1], "dogs fetch and nap", {"topic": "dogs", "year": 2021, "tags": ["pets"]}),
    ("a3", [0.0, 0.2, 0.9, 0.4], "fast cars", {"topic": "cars", "year": 2023, "tags": ["engines"]}),
    ("a4", [0.1, 0.1, 0.8, 0.5], "bikes and cars", {"topic": "bikes", "year": 2020, "tags": []}),
    ("a5", [0.5, 0.5, 0.5, 0.5], "zoo animals nap", {"topic": "zoos", "year": 2022, "tags": ["pets", "travel"]}),
]


def main():
    workdir = tempfile.mkdtemp(prefix="corvasta-demo-")
    path = os.path.join(workdir, "articles.vdb")
    print(f"corvasta {corvasta.__version__}: creating {path}")

    with corvasta.open(path, dimension=4, metric="cosine") as db:
        for rid, vec, text, meta in ARTICLES:
            db.insert(rid, vec, metadata=meta, sparse=corvasta.sparse_terms(text))
        db.insert_many([{"id": "n1", "vector": [0.2, 0.2, 0.2, 0.9], "metadata": {"topic": "news"}},
                        {"id": "n2", "vector": [0.3, 0.1, 0.2, 0.8], "metadata": {"topic": "news"}}],
                       namespace="news")
        db.insert("tmp", [1, 1, 1, 1], metadata={"topic": "scratch"}, ttl=0)  # expires at once
        print(f"{db!r}; namespaces {db.namespaces()}; {db.count()} visible records")

        recent_pets = {"year": {"$gte": 2020}, "tags": {"$elemMatch": {"$eq": "pets"}}}
        print("recent pet articles:", [r["id"] for r in db.list(filter=recent_pets)])
        print("not about cars:", db.count(filter={"topic": {"$ne": "cars"}}))

        page, cursor = db.list_cursor(limit=2)
        pages = [[r["id"] for r in page]]
        while cursor is not None:
            page, cursor = db.list_cursor(limit=2, cursor=cursor)
            pages.append([r["id"] for r in page])
        print("pages of two:", pages)

        # Hybrid search: dense similarity fused with BM25 over the articles' words.
        query = [0.85, 0.2, 0.05, 0.1]
        hits = db.search(query, k=3, sparse=corvasta.sparse_terms("nap"), sparse_weight=0.5)
        print("hybrid 'pets that nap':", [(h["id"], round(h["score"], 3), h["matched_terms"]) for h in hits])
        db.create_index("year", "numeric")
        out = db.search_with_stats(query, k=2, filter={"year": {"$gte": 2021}}, mmr_lambda=0.7)
        print("recent, diversified:", [h["id"] for h in out["results"]],
              f"({out['stats']['considered_count']} considered)")

        db.update_metadata("a4", {"year": 2024, "featured": True})
        db.delete("a3")
        print("a4 now:", db.get("a4")["metadata"])
    # Closing wrote a fresh snapshot and emptied the log; the expired record is gone.

    with corvasta.open(path, read_only=True) as db:
        print(f"reopened read-only: {len(db)} records, a3 deleted: {db.get('a3') is None}, "
              f"indexes {db.list_indexes()}")
        try:
            db.insert("x", [0, 0, 0, 1])
        except corvasta.CorvastaError as e:
            print("writing to a read-only handle:", e)
    try:
        corvasta.open(path, dimension=8)
    except corvasta.CorvastaError as e:
        print("wrong dimension:", str(e).split(".")[0])


if __name__ == "__main__":
    main()
