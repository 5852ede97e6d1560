"""What a rebuild takes from earlier work instead of doing it again: module texts generated once per
run and only when their bytes are those recorded, and database URLs cleaned without SQLAlchemy."""

from __future__ import annotations

import json
import os
import sqlite3

import pytest
import sqlalchemy as sa
from cli_helpers import AUTHOR

from korvan_models.pipeline import generate as generate_module
from korvan_models.pipeline import store
from korvan_models.pipeline.output import earlier_texts


@pytest.fixture
def renders(monkeypatch):
    """The titles rendered, in order, while the fixture is in use."""
    titles: list[str] = []
    real = generate_module.render_model

    def counting(package, schema, names):
        titles.append(schema.title)
        return real(package, schema, names)

    monkeypatch.setattr(generate_module, "render_model", counting)
    return titles


def test_each_model_is_generated_once_per_run_and_not_at_all_when_unchanged(project, tmp_path, run, renders):
    # Book has custom code and Author records: the check's trial generates both, and the build takes them.
    out = tmp_path / "out"
    assert "generated 2 models, reused 0" in run("build", project, "--out", out).out
    assert sorted(renders) == ["Author", "Book"]
    renders.clear()
    assert "generated 0 models, reused 2" in run("build", project, "--out", out).out
    assert renders == []


@pytest.mark.parametrize("spoil", ["edit", "link", "swap"])
def test_earlier_texts_are_taken_only_as_recorded(project, tmp_path, run, spoil):
    out = tmp_path / "out"
    run("build", project, "--out", out)
    author, book = out / "models" / "author.py", out / "models" / "book.py"
    before = earlier_texts(out)
    assert sorted(before.values()) == sorted([author.read_text("utf-8"), book.read_text("utf-8")])
    book_text = book.read_bytes()
    if spoil == "edit":
        author.write_bytes(author.read_bytes().replace(b"name: str", b"name: int"))
    elif spoil == "link":
        author.unlink()
        author.symlink_to(book)
    else:  # another build's file under this name: its bytes are not the ones recorded here
        author.write_bytes(book_text)
    assert list(earlier_texts(out).values()) == [book_text.decode("utf-8")]


@pytest.mark.parametrize("url", [
    "sqlite:////tmp/out/data/default.sqlite3", "sqlite:///relative/db.sqlite3", "sqlite:////tmp/a b/x.db",
    "sqlite:////tmp/a%20b/x.db", "sqlite:////tmp/x@y/db.sqlite3", "sqlite:///:memory:", "sqlite://",
    "sqlite:////tmp/x.db?password=secret", "postgresql://user:secret@host/db",
    "postgresql+psycopg://host/db?password=secret&sslmode=require",
])
def test_url_without_password_agrees_with_sqlalchemy(url):
    parsed = sa.make_url(url)
    query = {key: value for key, value in parsed.query.items() if key.lower() != "password"}
    expected = parsed.set(query=query)._replace(password=None).render_as_string(hide_password=False)
    assert store.url_without_password(url) == expected
    assert "secret" not in store.url_without_password(url)


def _names(out) -> list[str]:
    with sqlite3.connect(out / "data" / "default.sqlite3") as connection:
        return sorted(row[0] for row in connection.execute('SELECT name FROM "Author"'))


NICKNAMED = {**AUTHOR, "properties": {**AUTHOR["properties"], "nickname": {"type": "string"}}}


@pytest.mark.parametrize("path, data, names", [
    (None, None, ["Zed"]),  # nothing changed: the application's edit stays
    ("models/author/fixtures/authors.json", b'[{"_external_id": "a-1", "name": "Anna"}]', ["Anna"]),
    ("models/author/fixtures/files/photo.bin", b"\0\1", ["Ann"]),
    ("models/author/model.json", json.dumps(NICKNAMED).encode(), ["Ann"]),
    ("../out/data/default.sqlite3", None, ["Ann"]),  # the database file is gone
])
def test_the_fixtures_are_stored_again_only_when_something_they_depend_on_changed(project, tmp_path, run, path, data,
                                                                                   names):
    out = tmp_path / "out"
    assert "fixtures stored: 1 created" in run("build", project, "--out", out).out
    with sqlite3.connect(out / "data" / "default.sqlite3") as connection:  # the application renames Ann
        connection.execute('UPDATE "Author" SET name = \'Zed\'')
    if path is not None:
        (project / path).parent.mkdir(exist_ok=True)
        (project / path).write_bytes(data) if data is not None else os.unlink(project / path)
    again = run("build", project, "--out", out)
    assert again.status == 0, again.err
    assert ("not stored again" in again.out) == (path is None)
    assert _names(out) == names
    # Once stored, the same fixtures are not stored again, and their files are still copied.
    third = run("build", project, "--out", out)
    assert "not stored again" in third.out and _names(out) == names
    assert [file.name for file in (out / "files").rglob("*.bin")] == (["photo.bin"] if data == b"\0\1" else [])


@pytest.mark.parametrize("cores, busy, load, free", [
    (2, 0.2, 1.9, 2),  # a core left by a build that just ended counts: the load average would say 1
    (2, 1.2, 0.0, 1), (2, 2.5, 0.0, 1), (4, 1.31, 0.0, 3), (1, 0.0, 0.0, 1),
    (2, None, 1.2, 1), (2, None, 0.2, 2),  # no processor counters: the load average stands in
])
def test_free_cores_counts_the_cores_other_work_leaves_now(monkeypatch, cores, busy, load, free):
    monkeypatch.setattr(generate_module, "machine_cores", lambda: cores)
    monkeypatch.setattr(generate_module, "_busy_cores", lambda _sample: busy)
    monkeypatch.setattr(os, "getloadavg", lambda: (load, load, load))
    assert generate_module.free_cores() == free
