"""Answer verification from Python: the five witness functions and their JSON."""

import json
import math
import subprocess
import sys

import pytest

import corvane_core as cc

FEATURE_KEYS = ["entity_precision", "number_consistency", "idf_lex_overlap", "quote_support", "forward_entail",
                "reverse_entail", "negation_polarity", "adequacy", "qa_alignment"]


def test_signatures_and_docstrings():
    assert cc.py_witness_analyze.__text_signature__ == (
        '(context, output, mode="audit", profile="auto", support_threshold=0.62, contradiction_threshold=0.70, '
        'adequacy_threshold=0.72)')
    assert cc.py_witness_analyze.__doc__ == (
        "WITNESS proof-carrying factuality: deterministic local verifier.\n\n"
        "Returns JSON with `witness`, `policy`, and rewritten `output` fields.")
    assert cc.py_witness_claims.__text_signature__ == "(output)"
    assert cc.py_witness_claims.__doc__ == "WITNESS claim extraction only. Returns JSON list of extracted claims."
    assert cc.py_witness_features.__text_signature__ == '(claim, context, adequacy=0.5, question="")'
    assert cc.py_witness_features.__doc__ == "WITNESS continuous feature extraction hot path."
    assert cc.py_witness_risk_predict.__text_signature__ == "(features_json)"
    assert cc.py_witness_risk_predict.__doc__ == (
        "WITNESS continuous risk prediction from a serialized feature vector.")
    assert cc.py_witness_risk.__text_signature__ == '(claim, context, adequacy=0.5, question="")'
    names = cc.__all__
    witness = [n for n in names if n.startswith("py_witness")]
    assert witness == ["py_witness_analyze", "py_witness_claims", "py_witness_features", "py_witness_risk_predict",
                       "py_witness_risk"]
    assert names.index("py_information_score") < names.index("py_witness_analyze") < names.index("py_scan_content")


def test_claims():
    assert cc.py_witness_claims("") == "[]"
    assert cc.py_witness_claims(output="- The API returns 404\n- Timeout is 30s") == (
        '[{"id":0,"text":"The API returns 404","start":0,"end":19,"kind":"quantity"},'
        '{"id":1,"text":"Timeout is 30s","start":22,"end":36,"kind":"quantity"}]')
    # Offsets are byte offsets into the UTF-8 answer.
    claims = json.loads(cc.py_witness_claims("\u00e9t\u00e9. Redis has 5 keys."))
    assert claims == [{"id": 0, "text": "Redis has 5 keys.", "start": 7, "end": 24, "kind": "quantity"}]


def test_analyze_empty_and_defaults():
    payload = json.loads(cc.py_witness_analyze("", ""))
    assert payload["witness"]["certificates"] == []
    assert payload["witness"]["summary_score"] == 1.0
    assert payload["policy"] == {"output": "", "changed": False, "mode": "audit", "profile": "rag",
                                 "flagged_count": 0, "suppressed_count": 0, "warned_count": 0}
    assert payload["output"] == ""
    assert list(payload) == ["witness", "policy", "output"]
    assert list(payload["witness"]) == ["output", "certificates", "summary_score", "n_grounded", "n_unsupported",
                                        "n_contradicted", "n_unknown", "latency_ms"]


def test_analyze_certificates_and_policy():
    context = "Revenue was 120 million in 2023. Redis stores session data."
    answer = "Redis stores session data. Revenue was 12 million. Mongo keeps 9 logs."
    audit = json.loads(cc.py_witness_analyze(context, answer))
    labels = [c["label"] for c in audit["witness"]["certificates"]]
    assert labels == ["grounded", "grounded", "unknown"]
    assert audit["policy"]["output"] == answer and not audit["policy"]["changed"]
    first = audit["witness"]["certificates"][0]
    assert list(first) == ["claim_id", "claim_text", "label", "support_strength", "contradiction_strength",
                           "evidence_adequacy", "risk", "proof_path"]
    assert [s["operator"] for s in first["proof_path"]] == ["quote_support", "slot_support", "local_entailment"]

    strict = json.loads(cc.py_witness_analyze(context, answer, mode=" STRICT ", profile="qa",
                                              contradiction_threshold=0.65))
    assert [c["label"] for c in strict["witness"]["certificates"]] == ["grounded", "contradicted", "unknown"]
    assert strict["policy"]["output"] == (
        "Redis stores session data.\n\n[Corvane WITNESS suppressed 2 unsupported factual claim(s).]")
    assert strict["policy"]["mode"] == "strict"
    assert strict["policy"]["suppressed_count"] == 2 and strict["policy"]["changed"]
    assert strict["output"] == strict["policy"]["output"]

    annotate = json.loads(cc.py_witness_analyze(context, answer + "  ", "annotate"))
    assert annotate["policy"]["output"] == (
        answer + "\n\n[Corvane WITNESS] Verification warnings:\n- unknown: Mongo keeps 9 logs.")
    assert annotate["policy"]["warned_count"] == 1

    chat = json.loads(cc.py_witness_analyze(context, answer, "strict", "Dialogue"))
    assert chat["policy"]["profile"] == "dialogue"
    assert chat["policy"]["output"] == (
        answer + "\n\n[Corvane WITNESS warning: some factual claims could not be fully verified:"
        "\n- unknown: Mongo keeps 9 logs.]")


def test_features_and_risk():
    f = json.loads(cc.py_witness_features("Paris hosts ACME", "We met in Paris."))
    assert list(f) == FEATURE_KEYS
    assert f["entity_precision"] == -0.5 and f["adequacy"] == 0.5
    assert cc.py_witness_features("x", "y", question="   ") == cc.py_witness_features("x", "y")
    assert json.loads(cc.py_witness_features("x", "y", adequacy=1.7))["adequacy"] == 1.0
    assert json.loads(cc.py_witness_features("x", "y", adequacy=-0.2))["adequacy"] == 0.0
    assert json.loads(cc.py_witness_features("x", "y", adequacy=float("nan")))["adequacy"] is None

    claim, context = "Workers drain the queue every minute", "Workers drain the queue every minute. Jobs retry."
    both = json.loads(cc.py_witness_risk(claim, context))
    assert list(both) == ["features", "risk"]
    assert list(both["features"]) == sorted(FEATURE_KEYS)
    assert both["features"] == json.loads(cc.py_witness_features(claim, context))
    assert cc.py_witness_risk_predict(cc.py_witness_features(claim, context)) == both["risk"]
    assert both["risk"] < 0.01
    assert json.loads(cc.py_witness_risk("It costs 15 dollars", "It is cheap"))["risk"] == 1.0


@pytest.mark.parametrize("filler, label", [
    ("x" * 270, "contradicted"),
    ("\u212a" * 90, "contradicted"),  # Kelvin signs: 270 bytes, 90 once lower-cased
    ("x" * 200, "grounded"),
    ("\u0130" * 100, "grounded"),  # 200 bytes, 300 once lower-cased
])
def test_comparative_windows_are_measured_in_the_context(filler, label):
    context = ("Beta: 1990. " + filler + " Alpha was founded in 2000. Beta was founded in 2010.\n"
               "Question: Which was founded first, Alpha or Beta?")
    payload = json.loads(cc.py_witness_analyze(context, "Alpha was founded first"))
    assert [c["label"] for c in payload["witness"]["certificates"]] == [label]


_MANY_CLAIMS = """
import json, random, sys
import corvane_core as cc
rng = random.Random(5)
numbers = [str(rng.randrange(10**6)) for _ in range(256_000)]
for lead in ("", "Values "):
    text = " ".join(lead + " ".join(numbers[i:i + 9]) + "." for i in range(0, len(numbers), 9))
    witness = json.loads(cc.py_witness_analyze(text, text))["witness"]
    print(len(witness["certificates"]), witness["n_grounded"])
"""


def test_answer_as_long_as_its_context():
    # 28,445 claims, each quoted from a context of as many sentences, with
    # and without a name that every sentence holds: the claims' terms are
    # found in one pass for all of them (one search of the whole context per
    # claim took minutes here, which the time limit catches).
    done = subprocess.run([sys.executable, "-c", _MANY_CLAIMS], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["28445", "28445"] * 2


def test_unicode_spaces_and_number_words():
    # U+180E is not white space: two names, both in the context.
    assert json.loads(cc.py_witness_features("Foo\u180eBar", "Foo met Bar"))["entity_precision"] == 1.0
    # "two" followed by "\u0130" lower-cases to the word "twoi": no number.
    claims = json.loads(cc.py_witness_claims("Redis has two\u0130"))
    assert [c["kind"] for c in claims] == ["proposition"]
    assert json.loads(cc.py_witness_features("Redis has two\u0130", "Redis has 3 nodes"))["number_consistency"] == 0.0


def test_risk_predict_forms():
    sigma6 = 1 / (1 + math.exp(-6))
    assert cc.py_witness_risk_predict("[0,0,0,0,0,0,0,0,0]") == pytest.approx(sigma6, rel=1e-15)
    zeros = json.dumps(dict.fromkeys(FEATURE_KEYS, 0))
    assert cc.py_witness_risk_predict(zeros + " \n\t") == pytest.approx(sigma6, rel=1e-15)
    assert cc.py_witness_risk_predict(features_json=json.dumps(dict.fromkeys(FEATURE_KEYS, 1.0))) < 1e-5


@pytest.mark.parametrize("text, message", [
    ('{"entity_precision": 1}', "JSON error: missing field `number_consistency` at line 1 column 23"),
    ("[0,0,0,0,0,0,0,0,0]x", "JSON error: trailing characters at line 1 column 20"),
    ("[0,0,0]", "JSON error: invalid length 3, expected struct ContinuousFeatures with 9 elements"
                " at line 1 column 7"),
    ("[0,0,0,0,0,0,0,0,null]", "JSON error: invalid type: null, expected f64 at line 1 column 21"),
    ('{"adequacy": "x"}', 'JSON error: invalid type: string "x", expected f64 at line 1 column 16'),
    ("", "JSON error: EOF while parsing a value at line 1 column 0"),
    ("\0", "JSON error: expected value at line 1 column 1"),
])
def test_risk_predict_errors(text, message):
    with pytest.raises(ValueError) as info:
        cc.py_witness_risk_predict(text)
    assert str(info.value) == message


def test_arguments():
    with pytest.raises(TypeError, match="'mode'"):
        cc.py_witness_analyze("", "", mode=None)
    with pytest.raises(TypeError, match="'context'"):
        cc.py_witness_analyze(1.0, "")
    with pytest.raises(TypeError):
        cc.py_witness_claims()
    assert json.loads(cc.py_witness_analyze(output="a", context="b", adequacy_threshold=1))["output"] == "a"
