"""What a rebuild takes from earlier work instead of doing it again: module texts generated once per
run and only when their bytes are those recorded, and database URLs cleaned without SQLAlchemy."""

from __future__ import annotations

import json
import os

import pytest
import sqlalchemy as sa
from cli_helpers import sources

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
    plain = tmp_path / "plain"
    run("build", project, "--out", plain, "--jobs", "1")
    assert sources(out) == sources(plain)


@pytest.mark.parametrize("spoil", ["edit", "link", "remove", "swap"])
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
    elif spoil == "remove":
        author.unlink()
    else:  # another build's file under this name: its bytes are not the ones recorded here
        author.write_bytes(book_text)
    assert list(earlier_texts(out).values()) == [book_text.decode("utf-8")]


@pytest.mark.parametrize("url", [
    "sqlite:////tmp/out/data/default.sqlite3",
    "sqlite:///relative/db.sqlite3",
    "sqlite:////tmp/a b/x.db",
    "sqlite:////tmp/a%20b/x.db",
    "sqlite:////tmp/x@y/db.sqlite3",
    "sqlite:///:memory:",
    "sqlite://",
    "sqlite:////tmp/x.db?password=secret",
    "postgresql://user:secret@host/db",
    "postgresql+psycopg://host/db?password=secret&sslmode=require",
])
def test_url_without_password_agrees_with_sqlalchemy(url):
    parsed = sa.make_url(url)
    query = {key: value for key, value in parsed.query.items() if key.lower() != "password"}
    expected = parsed.set(query=query)._replace(password=None).render_as_string(hide_password=False)
    assert store.url_without_password(url) == expected
    assert "secret" not in store.url_without_password(url)
    if store.plain_sqlite_file(url) is not None:
        assert os.path.join("/", store.plain_sqlite_file(url)) == os.path.join("/", parsed.database)


def _names(out) -> list[str]:
    import sqlite3

    with sqlite3.connect(out / "data" / "default.sqlite3") as connection:
        return sorted(row[0] for row in connection.execute('SELECT name FROM "Author"'))


def _edit_record(project):
    (project / "models" / "author" / "fixtures" / "authors.json").write_text(
        '[{"_external_id": "a-1", "name": "Anna"}]', "utf-8")


def _add_file(project):
    files = project / "models" / "author" / "fixtures" / "files"
    files.mkdir()
    (files / "photo.bin").write_bytes(b"\0\1")


def _change_model(project):
    schema_file = project / "models" / "author" / "model.json"
    schema = json.loads(schema_file.read_text("utf-8"))
    schema["properties"]["nickname"] = {"type": "string"}
    schema_file.write_text(json.dumps(schema), "utf-8")


def _lose_database(project):
    os.unlink(project.parent / "out" / "data" / "default.sqlite3")


@pytest.mark.parametrize("change, names", [
    (None, ["Zed"]),  # nothing changed: the application's edit stays
    (_edit_record, ["Anna"]),
    (_add_file, ["Ann"]),
    (_change_model, ["Ann"]),
    (_lose_database, ["Ann"]),
])
def test_the_fixtures_are_stored_again_only_when_something_they_depend_on_changed(project, tmp_path, run, change,
                                                                                   names):
    out = tmp_path / "out"
    assert "fixtures stored: 1 created" in run("build", project, "--out", out).out
    import sqlite3

    with sqlite3.connect(out / "data" / "default.sqlite3") as connection:  # the application renames Ann
        connection.execute('UPDATE "Author" SET name = \'Zed\'')
    if change is not None:
        change(project)
    again = run("build", project, "--out", out)
    assert again.status == 0, again.err
    assert ("not stored again" in again.out) == (change is None)
    assert _names(out) == names
    # Once stored, the same fixtures are not stored again, and their files are still copied.
    third = run("build", project, "--out", out)
    assert "not stored again" in third.out and _names(out) == names
    if change is _add_file:
        assert [path.read_bytes() for path in (out / "files").rglob("photo.bin")] == [b"\0\1"]


def test_a_table_made_by_an_earlier_build_of_the_process_still_has_its_records_checked(project, tmp_path, run):
    import sqlite3

    out = tmp_path / "out"
    assert run("build", project, "--out", out).status == 0
    with sqlite3.connect(out / "data" / "default.sqlite3") as connection:  # saved by the application
        connection.execute('INSERT INTO "Author" (_object_id, _object_version, _class_version, name) '
                           "VALUES ('app-1', 1, 1, 'Bo')")
    schema_file = project / "models" / "author" / "model.json"
    schema = json.loads(schema_file.read_text("utf-8"))
    schema["properties"]["born"] = {"type": "number"}
    schema["required"] = [*schema.get("required", []), "born"]
    schema_file.write_text(json.dumps(schema), "utf-8")
    (project / "models" / "author" / "fixtures" / "authors.json").write_text(
        '[{"_external_id": "a-1", "name": "Ann", "born": 1900}]', "utf-8")
    rebuilt = run("build", project, "--out", out)
    assert rebuilt.status == 0, rebuilt.err
    assert "1 stored Author record lacks the required born" in rebuilt.out
