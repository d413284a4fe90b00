"""Ctrl-C during a fit that would otherwise run for hours."""

import os
import signal
import threading
import time

import pytest


def assert_ctrl_c_stops(fit):
    """SIGINT sent from another thread must stop `fit()` within moments, as
    KeyboardInterrupt, with every thread it started joined."""
    before = threading.active_count()
    timer = threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT))
    started = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        fit()
    assert time.monotonic() - started < 30
    timer.join()
    assert threading.active_count() == before
