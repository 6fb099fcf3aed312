import json

import pytest

EMPTY_REPORT = (
    '{"source":"notes.txt","findings":[],"risk_score":0.0,"critical_count":0,"high_count":0,'
    '"medium_count":0,"low_count":0,"info_count":0,"top_fix":null}'
)


def test_exact_json(cc):
    text = cc.py_scan_content("import os\nos.system(cmd)\n", "tools/run.py")
    assert text == (
        '{"source":"tools/run.py","findings":[{"rule_id":"CMD-001","cwe":78,"severity":"Critical",'
        '"category":"Command Injection","line_number":2,"line_content":"os.system(cmd)","confidence":1.0,'
        '"description":"os.system() runs its argument through the shell \u2014 command injection if any part '
        'comes from user input.","fix":"Use subprocess.run([\'cmd\', arg1, arg2]) with an argument list and '
        'shell=False.","taint_flow":false}],"risk_score":9.07,"critical_count":1,"high_count":0,'
        '"medium_count":0,"low_count":0,"info_count":0,"top_fix":"[CMD-001] os.system() runs its argument '
        'through the shell \u2014 command injection if any part comes from user input. \u2014 Use '
        'subprocess.run([\'cmd\', arg1, arg2]) with an argument list and shell=False."}'
    )
    assert cc.py_scan_content("", "notes.txt") == EMPTY_REPORT


def test_report_of_a_vulnerable_file(cc):
    content = (
        "import hashlib\n"
        "uid = request.args.get('id')\n"
        "cursor.execute('select name from t where id = %s' % uid)\n"
        "API_KEY = 'sk-live-0123456789abcdef'\n"
        "h = hashlib.md5(data)  # nosec\n"
    )
    report = json.loads(cc.py_scan_content(content=content, source="app/views.py"))
    got = [(f["rule_id"], f["line_number"], f["confidence"], f["taint_flow"]) for f in report["findings"]]
    assert got == [
        ("SQL-001", 3, 1.0, True), ("SQL-006", 3, 1.0, True),
        ("SEC-002", 4, 1.0, False), ("CRYPTO-001", 5, 0.1, False),
    ]
    assert report["findings"][2]["line_content"] == "API_KEY = [REDACTED]"
    assert (report["critical_count"], report["high_count"]) == (3, 1)
    assert report["top_fix"].startswith("[SQL-001] String-formatted SQL query via % operator")
    assert "0123456789abcdef" not in json.dumps(report)


def test_non_ascii_lines_are_matched_lowercased_and_shown_as_written(cc):
    report = json.loads(cc.py_scan_content("# \u00c9T\u00c9\nH = MD5(\u00c9T\u00c9)\n", "x.PY"))
    assert [(f["rule_id"], f["line_content"]) for f in report["findings"]] == [
        ("CRYPTO-001", "H = MD5(\u00c9T\u00c9)")]


@pytest.mark.parametrize("args, kwargs, error, words", [
    ((None, "a.py"), {}, TypeError, "content"),
    (("x",), {"source": b"a.py"}, TypeError, "source"),
    (("x",), {}, TypeError, "source"),
    (("x", "a.py", "extra"), {}, TypeError, "at most 2"),
    (("x",), {"source": "a.py", "path": "b"}, TypeError, "path"),
])
def test_argument_errors(cc, args, kwargs, error, words):
    with pytest.raises(error, match=words):
        cc.py_scan_content(*args, **kwargs)
