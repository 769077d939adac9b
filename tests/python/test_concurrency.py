"""Calls into one environment while another thread is inside a long step:
refused at once with the borrow errors, while plain Python threads keep
running; afterwards everything works again."""

import threading
import time

import numpy as np
import pytest

from conftest import alloc_step_arrays

HEAVY = 0x10  # Up: the test game's heavy frame


def expect_refusal(call, message):
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("num_threads", [1, 2])
def test_calls_during_a_step_are_refused_at_once(make_env, num_threads):
    env = make_env(32, frame_skip=500, num_threads=num_threads)
    busy, other = alloc_step_arrays(env), alloc_step_arrays(env)
    env.reset_into(busy.obs)
    busy.actions[:] = HEAVY
    neighbour = make_env(32)

    ticks = [0]
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks[0] += 1

    ticker = threading.Thread(target=tick)
    worker = threading.Thread(target=lambda: env.step_into(**busy.step_args()))
    ticker.start()
    worker.start()
    try:
        # Wait until the step holds the object.
        deadline = time.monotonic() + 30
        while True:
            try:
                env.obs_shape()
            except RuntimeError as e:
                assert str(e) == "Already mutably borrowed"
                break
            assert worker.is_alive() and time.monotonic() < deadline, "the step was never seen running"
        seen = ticks[0]

        expect_refusal(lambda: env.step_into(**other.step_args()), "Already borrowed")
        expect_refusal(lambda: env.reset_into(other.obs), "Already borrowed")
        expect_refusal(lambda: env.num_envs, "Already mutably borrowed")
        expect_refusal(lambda: env.state_catalog, "Already mutably borrowed")
        expect_refusal(env.active_state_indices, "Already mutably borrowed")
        # parsing comes before the borrow
        with pytest.raises(TypeError):
            env.reset_into()
        # the running call keeps its arrays borrowed: no other environment may write them
        with pytest.raises(ValueError):
            neighbour.reset_into(busy.obs)
        time.sleep(0.05)
        # every refusal came back while the step was still running, and the
        # plain Python thread ran meanwhile
        assert worker.is_alive(), "the step ended before the checks were done; make it longer"
        assert ticks[0] > seen
    finally:
        worker.join()
        stop.set()
        ticker.join()

    assert busy.obs.any()
    env.step_into(**other.step_args())
    assert env.obs_shape() == (32, 4, 84, 84) and env.num_envs == 32
    neighbour.reset_into(busy.obs)
