"""The filter dictionary language, evaluated through list, count and delete_by_filter."""

import pytest

import corvasta

RECORDS = {
    "a": {"genre": "rock", "year": 1999, "tags": ["x", "y"], "address": {"city": "Oslo"}, "price": 10},
    "b": {"genre": "jazz", "year": 2005, "tags": [], "address": {"city": "Bergen"}, "price": 10.0},
    "c": {"genre": "rock", "year": 2011, "items": [{"sku": "A", "qty": 3}, {"sku": "B", "qty": 9}],
          "title": "hello world", "status": None},
    "d": {"year": 2020.5, "nums": [1, 5, 7], "title": "LOW", "active": True},
    "e": {"genre": "pop", "address.city": "Literal", "address": {"city": "Tromso"}},
}


@pytest.fixture
def fdb(db_path):
    db = corvasta.open(db_path, dimension=2)
    for rid, meta in RECORDS.items():
        db.insert(rid, [1, 0], metadata=meta)
    yield db
    db.close()


MATCHES = [
    ({"genre": "rock"}, "ac"),
    ({"genre": {"$eq": "rock"}}, "ac"),
    ({"genre": {"$ne": "rock"}}, "be"),  # records without genre never match $ne
    ({"genre": {"$in": ["jazz", "pop"]}}, "be"),
    ({"genre": {"$in": []}}, ""),
    ({"genre": {"$nin": ["rock"]}}, "be"),
    ({"genre": {"$nin": []}}, "abce"),
    ({"year": {"$gte": 2005, "$lt": 2020}}, "bc"),
    ({"year": {"$gt": 2011}}, "d"),
    ({"year": {"$lte": 1999.0}}, "a"),
    ({"price": 10}, "a"),  # kind-strict: 10 is not 10.0
    ({"price": 10.0}, "b"),
    ({"price": {"$gte": 10}}, "ab"),
    ({"title": {"$contains": "lo"}}, "c"),
    ({"title": {"$contains": ""}}, "cd"),
    ({"status": {"$exists": True}}, "c"),
    ({"status": {"$exists": False}}, "abde"),
    ({"status": None}, "c"),
    ({"tags": {"$size": 0}}, "b"),
    ({"tags": {"$size": 2}}, "a"),
    ({"tags": ["x", "y"]}, "a"),
    ({"nums": {"$elemMatch": {"$gt": 6}}}, "d"),
    ({"nums": {"$elemMatch": {"$gt": 2, "$lt": 6}}}, "d"),
    ({"items": {"$elemMatch": {"sku": "B", "qty": {"$gt": 5}}}}, "c"),
    ({"items": {"$elemMatch": {"sku": "A", "qty": {"$gt": 5}}}}, ""),
    ({"tags": {"$elemMatch": {"$eq": "y"}}}, "a"),
    ({"address.city": "Oslo"}, "a"),
    ({"address.city": "Literal"}, "e"),  # a literal dotted key wins over nesting
    ({"address.city": "Tromso"}, ""),
    ({"genre": {"$not": {"$eq": "rock"}}}, "bde"),
    ({"genre": {"$not": "rock"}}, "bde"),
    ({"$not": {"genre": "rock"}}, "bde"),
    ({"$and": [{"genre": "rock"}, {"year": {"$gt": 2000}}]}, "c"),
    ({"$or": [{"genre": "jazz"}, {"active": True}]}, "bd"),
    ({"$and": []}, "abcde"),
    ({"$or": []}, ""),
    ({"genre": "rock", "year": 1999}, "a"),
    ({"$nor": 1}, ""),  # not an operator at the top level: a field named $nor
    ({"active": {"$exists": True}, "$or": [{"title": "LOW"}, {"title": "x"}]}, "d"),
]


@pytest.mark.parametrize("flt,expected", MATCHES)
def test_filter_matches(fdb, flt, expected):
    got = "".join(r["id"] for r in fdb.list(filter=flt))
    assert got == expected
    assert fdb.count(filter=flt) == len(expected)


ERRORS = [
    ({}, ValueError, "filter cannot be empty"),
    ({"genre": {}}, ValueError, "field filter cannot be empty"),
    ({"genre": {"$regex": "r.*"}}, ValueError, "unsupported filter operator: $regex"),
    ({"genre": {"city": "Oslo"}}, ValueError, "unsupported filter operator: city"),
    ({"year": {"$gt": True}}, TypeError, "boolean values are not valid numeric filter operands"),
    ({"year": {"$gt": "5"}}, TypeError, "numeric filter operands must be int or float"),
    ({"year": {"$lt": None}}, TypeError, "numeric filter operands must be int or float"),
    ({"year": {"$gt": 2 ** 64}}, OverflowError, None),
    ({"genre": {"$eq": (1,)}}, TypeError, "metadata values must be str, int, float, bool, None, list, or dict"),
    ({"genre": {"$in": [object()]}}, TypeError, "metadata values must be str, int, float, bool, None, list, or dict"),
    ({"genre": (1,)}, TypeError, "metadata values must be str, int, float, bool, None, list, or dict"),
    ({"genre": {"$in": "rock"}}, TypeError, None),
    ({"genre": {"$nin": {"a": 1}}}, TypeError, None),
    ({"title": {"$contains": 5}}, TypeError, None),
    ({"tags": {"$size": -1}}, OverflowError, None),
    ({"tags": {"$size": "1"}}, TypeError, None),
    ({"status": {"$exists": 0}}, TypeError, None),
    ({"status": {"$exists": 1}}, TypeError, None),
    ({"$and": {"genre": "rock"}}, TypeError, None),
    ({"$or": ["genre"]}, TypeError, None),
    ({"$not": ["genre"]}, TypeError, None),
    ({"nums": {"$elemMatch": 3}}, TypeError, None),
    ({"nums": {"$elemMatch": {}}}, ValueError, "field filter cannot be empty"),
    ({1: "x"}, TypeError, None),
    ({"genre": {1: "x"}}, TypeError, None),
]


@pytest.mark.parametrize("flt,exc,text", ERRORS)
def test_filter_errors(fdb, flt, exc, text):
    for call in (lambda: fdb.list(filter=flt), lambda: fdb.count(filter=flt),
                 lambda: fdb.delete_by_filter(flt)):
        with pytest.raises(exc) as e:
            call()
        if text is not None:
            assert str(e.value) == text
    assert len(fdb) == len(RECORDS)


def test_filter_arguments_must_be_dicts(fdb):
    with pytest.raises(TypeError) as e:
        fdb.list(filter=[("genre", "rock")])
    assert str(e.value).startswith("argument 'filter': ")
    with pytest.raises(TypeError) as e:
        fdb.delete_by_filter(None)
    assert str(e.value).startswith("argument 'filter': ")


def test_deeply_nested_filters_are_refused_not_recursed_into(fdb):
    flt = {"genre": "rock"}
    for _ in range(300):
        flt = {"$not": flt}
    with pytest.raises(ValueError) as e:
        fdb.count(filter=flt)
    assert str(e.value) == "filter nesting is deeper than 256 levels"
    flt = {"genre": "rock"}
    for _ in range(100):
        flt = {"$not": {"$not": flt}}
    assert fdb.count(filter=flt) == 2


def test_delete_by_filter_with_and_without_namespace(fdb):
    fdb.insert("a", [1, 0], namespace="other", metadata={"genre": "rock"})
    assert fdb.delete_by_filter({"genre": "nothing"}) == 0
    assert fdb.delete_by_filter({"genre": "rock"}, namespace="other") == 1
    assert fdb.delete_by_filter({"genre": "rock"}) == 2
    assert sorted(r["id"] for r in fdb.list()) == ["b", "d", "e"]


def test_payload_indexes_never_change_an_answer(fdb):
    """Every filter of the table gives the same list, count and search with indexes as without."""
    # More records with values where an index could go wrong: both zeros, numbers as
    # strings, booleans, lists.
    fdb.insert("z1", [1, 0], metadata={"year": -0.0, "price": "10", "genre": True})
    fdb.insert("z2", [1, 0], metadata={"year": 0, "price": 0.0, "genre": ["rock"]})
    table = [flt for flt, _ in MATCHES] + [
        {"year": 0.0}, {"year": -0.0}, {"year": {"$lte": -0.0}}, {"year": {"$lt": 0}},
        {"price": "10"}, {"genre": True}, {"address.city": {"$in": ["Oslo", "Tromso"]}},
    ]

    def answers():
        return [([r["id"] for r in fdb.list(filter=flt)], fdb.count(filter=flt),
                 [r["id"] for r in fdb.search([1, 0], filter=flt, k=0)]) for flt in table]

    before = answers()
    for field, kind in [("genre", "keyword"), ("year", "numeric"), ("price", "numeric"),
                        ("address.city", "keyword"), ("title", "keyword"), ("tags", "keyword")]:
        assert fdb.create_index(field, kind)
    assert answers() == before
