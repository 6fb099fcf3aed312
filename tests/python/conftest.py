import signal

import pytest

import corvane_core

# The module's registration table, in order. Rows are registered as their
# classes and functions exist; __all__ lists the registered ones in this order.
REGISTRATION_TABLE = [
    "ContextFragment", "CorvaneEngine", "PyDedupIndex",
    "py_shannon_entropy", "py_normalized_entropy", "py_boilerplate_ratio", "py_renyi_entropy_2",
    "py_entropy_divergence", "py_cross_fragment_redundancy", "py_simhash", "py_hamming_distance",
    "py_information_score", "py_knapsack_optimize", "py_apply_ebbinghaus_decay",
    "py_witness_analyze", "py_witness_claims", "py_witness_features", "py_witness_risk_predict",
    "py_witness_risk", "py_scan_content", "py_analyze_health_info", "py_analyze_query",
    "py_refine_heuristic", "py_prune_conversation", "py_progressive_thresholds", "py_compress_block",
    "py_classify_block", "NkbeAllocator", "CognitiveBus", "CogOpsEngine",
]


@pytest.fixture(scope="session")
def cc():
    return corvane_core


@pytest.fixture
def sigint_raises():
    """SIGINT raises KeyboardInterrupt in the main thread for the test's
    duration, however the suite was started: a background job (`cmd &`,
    nohup, some CI runners) starts with SIGINT ignored, and Python then
    installs no handler, so _thread.interrupt_main() and os.kill(SIGINT)
    would do nothing. The old handler is put back after."""
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, old)
