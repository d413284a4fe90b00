"""Work that must run with the interpreter lock released: another Python
thread keeps running while it does."""

import threading
import time


def assert_runs_beside_python(work, min_seconds=0.05):
    """Runs `work()` on a worker thread while this thread counts ticks; a call
    that kept the lock would leave hardly any ticks inside its span. Returns
    what `work` returned."""
    span = {}

    def run():
        span["start"] = time.perf_counter()
        try:
            span["result"] = work()
        except BaseException as e:  # re-raised on the calling thread
            span["error"] = e
        span["end"] = time.perf_counter()

    worker = threading.Thread(target=run)
    ticks = []
    worker.start()
    while worker.is_alive():
        ticks.append(time.perf_counter())
    worker.join()
    if "error" in span:
        raise span["error"]
    inside = [t for t in ticks if span["start"] < t < span["end"]]
    assert span["end"] - span["start"] > min_seconds, "too short to tell: give it more work"
    assert len(inside) > 100
    return span["result"]
