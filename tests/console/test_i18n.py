"""The console's language tables (web/js/i18n/*.js) against each other and
against the page: the same keys with the same {placeholders} in every
language, every key the markup and the scripts use is in the tables, and
no sentence is written in the scripts or the markup themselves."""

import json
import os
import re
import shutil
import subprocess

import pytest

SRC = os.environ.get("ACC_SRC") or os.path.join(os.path.dirname(__file__), "..", "..")
WEB = os.path.join(SRC, "web")
LANGS = ("en", "zh")
SCRIPTS = ("app.js", "texts.js", "chart.js", "api.js", "i18n.js")
# keys the scripts compose from a prefix and a code
COMPOSED = ("code.", "state.", "stab.", "type.", "up.")


@pytest.fixture(scope="module")
def tables():
    node = shutil.which("node") or shutil.which("nodejs")
    if not node:
        pytest.skip("no node to read the tables")
    out = {}
    for lang in LANGS:
        path = os.path.join(WEB, "js", "i18n", lang + ".js")
        js = ("import(%s).then(m => process.stdout.write(JSON.stringify(m.default)))"
              % json.dumps("file://" + os.path.abspath(path)))
        p = subprocess.run([node, "--input-type=module", "-e", js], text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        assert p.returncode == 0, p.stderr
        out[lang] = json.loads(p.stdout)
    return out


def source(name):
    with open(os.path.join(WEB, "js", name), encoding="utf-8") as f:
        return f.read()


def placeholders(text):
    return sorted(set(re.findall(r"\{(\w+)\}", text)))


def test_every_language_has_the_same_keys_and_placeholders(tables):
    en = tables["en"]
    for lang in LANGS[1:]:
        other = tables[lang]
        assert sorted(set(en) - set(other)) == [], "missing in %s" % lang
        assert sorted(set(other) - set(en)) == [], "only in %s" % lang
        wrong = [k for k in en if placeholders(en[k]) != placeholders(other[k])]
        assert wrong == [], ["%s: %s vs %s" % (k, en[k], other[k]) for k in wrong]
        assert all(isinstance(v, str) and v.strip() for v in other.values())
    # a table in the other language, not a copy: most of the Chinese texts hold Chinese
    zh = tables["zh"]
    han = [k for k, v in zh.items() if re.search(r"[\u4e00-\u9fff]", v)]
    assert len(han) > 0.8 * len(zh), sorted(set(zh) - set(han))


def test_every_key_the_page_uses_is_in_the_tables(tables):
    en = tables["en"]
    with open(os.path.join(WEB, "index.html"), encoding="utf-8") as f:
        html = f.read()
    used = set(re.findall(r'data-t="([^"]+)"', html))
    for name in SCRIPTS:
        # the literals that look like keys: t('live.ms'), { 1: 'acc.running' }
        used |= set(re.findall(r"""['`]([a-z]+(?:\.[a-zA-Z0-9]+)+)['`]""", source(name)))
    used -= {"games.json", "version.json", "app.js"}
    assert sorted(k for k in used if k not in en and not k.endswith(".js")) == []
    for prefix in COMPOSED:
        assert any(k.startswith(prefix) for k in en), prefix
    for key in ("page.title", "html.lang", "code.unknown", "state.unknown"):
        assert key in en


def test_no_sentence_outside_the_tables():
    with open(os.path.join(WEB, "index.html"), encoding="utf-8") as f:
        html = f.read()
    body = re.sub(r"<[^>]*>", "\n", html.split("<body>", 1)[1])
    text = [t.strip() for t in body.split("\n") if t.strip()]
    # only the placeholder dash of an empty fact is written in the markup
    assert set(text) <= {"–"}, text
    assert re.search(r"<title>\s*</title>", html)
    for name in SCRIPTS:
        code = re.sub(r"^\s*//.*$", "", source(name), flags=re.M)
        literals = re.findall(r"'([^'\n]*)'|`([^`\n]*)`|\"([^\"\n]*)\"", code)
        words = [x for parts in literals for x in parts
                 if re.search(r"[A-Za-z]{2,} [A-Za-z]{2,}", x) and not x.startswith(("#", "."))]
        assert words == [], (name, words)
        assert not re.search(r"[\u4e00-\u9fff]", code), name
