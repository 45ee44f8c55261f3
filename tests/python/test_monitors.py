"""Monitors from Python: subclasses of Monitor, the console, metrics and composite monitors."""

import gc
import textwrap
import threading
import weakref

import pytest

import _pallacorde as pc
from support import WAIT, run_python

PURE_ON_EVENT = 'Tried to call pure virtual function "Monitor::on_event"'
PURE_ON_SNAPSHOT = 'Tried to call pure virtual function "Monitor::on_snapshot"'


class Recorder(pc.Monitor):
    """Keeps what it receives."""

    def __init__(self, sink=None):
        super().__init__()
        self.events = [] if sink is None else sink
        self.snapshots = []

    def on_event(self, event):
        self.events.append(event)

    def on_snapshot(self, snapshot):
        self.snapshots.append(snapshot)


def make_event(kind=pc.EventType.RequestGranted, **fields):
    event = pc.MonitorEvent()
    event.type = kind
    for name, value in fields.items():
        setattr(event, name, value)
    return event


def make_snapshot(total, available, pending=0):
    snapshot = pc.SystemSnapshot()
    snapshot.total_resources = total
    snapshot.available_resources = available
    snapshot.pending_requests = pending
    return snapshot


class TestPythonMonitor:
    def test_receives_events_and_snapshots_through_a_composite(self):
        recorder = Recorder()
        composite = pc.CompositeMonitor()
        composite.add_monitor(recorder)
        composite.on_event(make_event(agent_id=3, quantity=2, cycle_path=[1, 2, 1], message="m"))
        composite.on_snapshot(make_snapshot({1: 10}, {1: 4}, pending=2))

        (event,) = recorder.events
        assert event.type == pc.EventType.RequestGranted
        assert (event.agent_id, event.quantity, event.cycle_path, event.message) == (3, 2, [1, 2, 1], "m")
        (snapshot,) = recorder.snapshots
        assert snapshot.total_resources == {1: 10}
        assert snapshot.pending_requests == 2

    def test_receives_copies_from_a_monitor_that_forwards(self):
        """A Python monitor can hand what it receives on to another monitor."""
        inner = Recorder()

        class Forwarder(pc.Monitor):
            def on_event(self, event):
                event.message = "seen by forwarder"
                inner.on_event(event)

            def on_snapshot(self, snapshot):
                inner.on_snapshot(snapshot)

        composite = pc.CompositeMonitor()
        composite.add_monitor(Forwarder())
        original = make_event(message="original")
        composite.on_event(original)
        composite.on_snapshot(make_snapshot({}, {}))

        assert [e.message for e in inner.events] == ["seen by forwarder"]
        assert len(inner.snapshots) == 1
        assert original.message == "original"

    def test_a_changed_event_does_not_reach_the_next_child(self):
        class Mutator(pc.Monitor):
            def on_event(self, event):
                event.message = "changed"
                event.agent_id = None
                event.cycle_path.append(99)

        after = Recorder()
        composite = pc.CompositeMonitor()
        composite.add_monitor(Mutator())
        composite.add_monitor(after)
        composite.on_event(make_event(message="kept", agent_id=5, cycle_path=[5]))
        (event,) = after.events
        assert (event.message, event.agent_id, event.cycle_path) == ("kept", 5, [5])

    def test_children_receive_in_order_and_twice_when_added_twice(self):
        seen = []

        class Tagged(pc.Monitor):
            def __init__(self, tag):
                super().__init__()
                self.tag = tag

            def on_event(self, event):
                seen.append(self.tag)

        a, b = Tagged("a"), Tagged("b")
        composite = pc.CompositeMonitor()
        for child in (a, b, a):
            composite.add_monitor(child)
        composite.add_monitor(None)
        composite.on_event(make_event())
        assert seen == ["a", "b", "a"]

    def test_an_override_that_raises_stops_the_delivery(self):
        class Failing(pc.Monitor):
            def on_event(self, event):
                raise ValueError("monitor failed")

        after = Recorder()
        composite = pc.CompositeMonitor()
        composite.add_monitor(Failing())
        composite.add_monitor(after)
        with pytest.raises(ValueError, match="monitor failed"):
            composite.on_event(make_event())
        assert after.events == []

    def test_return_value_of_an_override_is_ignored(self):
        class Returning(pc.Monitor):
            def on_event(self, event):
                return 42

        composite = pc.CompositeMonitor()
        composite.add_monitor(Returning())
        assert composite.on_event(make_event()) is None


class TestPureVirtual:
    def test_base_monitor_fails_both_operations(self):
        monitor = pc.Monitor()
        with pytest.raises(RuntimeError) as info:
            monitor.on_event(make_event())
        assert str(info.value) == PURE_ON_EVENT
        with pytest.raises(RuntimeError) as info:
            monitor.on_snapshot(pc.SystemSnapshot())
        assert str(info.value) == PURE_ON_SNAPSHOT

    def test_missing_on_snapshot_fails_when_a_composite_delivers_one(self):
        class EventsOnly(pc.Monitor):
            def on_event(self, event):
                pass

        composite = pc.CompositeMonitor()
        composite.add_monitor(EventsOnly())
        composite.on_event(make_event())
        with pytest.raises(RuntimeError) as info:
            composite.on_snapshot(pc.SystemSnapshot())
        assert str(info.value) == PURE_ON_SNAPSHOT

    @pytest.mark.parametrize("through_composite", [False, True])
    def test_override_calling_its_base_does_not_recurse(self, through_composite):
        calls = []

        class CallsBase(pc.Monitor):
            def on_event(self, event):
                calls.append(event)
                pc.Monitor.on_event(self, event)

        monitor = CallsBase()
        target = monitor
        if through_composite:
            target = pc.CompositeMonitor()
            target.add_monitor(monitor)
        with pytest.raises(RuntimeError) as info:
            target.on_event(make_event())
        assert str(info.value) == PURE_ON_EVENT
        assert len(calls) == 1

    def test_base_monitor_held_by_a_manager_fails_the_call_after_its_change(self):
        manager = pc.ResourceManager()
        manager.set_monitor(pc.Monitor())
        with pytest.raises(RuntimeError) as info:
            manager.register_agent(pc.Agent(0, "first"))
        assert str(info.value) == PURE_ON_EVENT
        manager.set_monitor(None)
        assert manager.agent_count() == 1

    @pytest.mark.parametrize("method", ["on_event", "on_snapshot"])
    def test_none_record_is_refused(self, method):
        with pytest.raises(TypeError):
            getattr(pc.MetricsMonitor(), method)(None)


class TestLifetime:
    def test_temporary_monitor_is_kept_alive_by_a_composite(self):
        sink = []
        composite = pc.CompositeMonitor()
        composite.add_monitor(Recorder(sink))
        gc.collect()
        composite.on_event(make_event(agent_id=1))
        composite.on_event(make_event(agent_id=2))
        assert [e.agent_id for e in sink] == [1, 2]

    def test_monitor_is_released_with_its_last_holder(self):
        composite = pc.CompositeMonitor()
        monitor = Recorder()
        ref = weakref.ref(monitor)
        composite.add_monitor(monitor)
        del monitor
        gc.collect()
        assert ref() is not None
        del composite
        gc.collect()
        assert ref() is None

    def test_a_monitor_shared_by_two_composites(self):
        sink = []
        first, second = pc.CompositeMonitor(), pc.CompositeMonitor()
        monitor = Recorder(sink)
        ref = weakref.ref(monitor)
        first.add_monitor(monitor)
        second.add_monitor(monitor)
        del monitor, first
        gc.collect()
        second.on_event(make_event())
        assert len(sink) == 1
        del second
        gc.collect()
        assert ref() is None

    def test_composites_nested_in_each_other(self):
        sink = []
        outer, inner = pc.CompositeMonitor(), pc.CompositeMonitor()
        inner.add_monitor(Recorder(sink))
        outer.add_monitor(inner)
        del inner
        outer.on_event(make_event())
        assert len(sink) == 1


class TestConcurrentDelivery:
    def test_python_threads_deliver_through_one_composite(self):
        sink = []
        composite = pc.CompositeMonitor()
        composite.add_monitor(Recorder(sink))
        metrics = pc.MetricsMonitor()
        composite.add_monitor(metrics)
        per_thread, thread_count = 200, 4

        def deliver():
            for _ in range(per_thread):
                composite.on_event(make_event(pc.EventType.RequestSubmitted))

        threads = [threading.Thread(target=deliver) for _ in range(thread_count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=WAIT)
        assert not any(t.is_alive() for t in threads)
        assert len(sink) == per_thread * thread_count
        assert metrics.get_metrics().total_requests == per_thread * thread_count


    def test_metrics_calls_race_snapshots_that_copy_python_alerts(self):
        """A snapshot copies the alert callables under the monitor's lock, which takes the interpreter lock; every
        other call that takes that lock (on_event included) must therefore wait with the interpreter lock released. Run apart, so
        that a deadlock fails the test instead of hanging the run."""
        script = textwrap.dedent(
            """
            import threading
            import _pallacorde as pc

            metrics = pc.MetricsMonitor()
            metrics.set_queue_size_alert_threshold(0, lambda text: None)
            snapshot = pc.SystemSnapshot()
            snapshot.pending_requests = 1

            def deliver():
                for _ in range(3000):
                    metrics.on_snapshot(snapshot)

            deliverers = [threading.Thread(target=deliver) for _ in range(2)]
            for t in deliverers:
                t.start()
            event = pc.MonitorEvent()
            for i in range(3000):
                metrics.on_event(event)
                metrics.get_metrics()
                metrics.reset_metrics()
                metrics.set_utilization_alert_threshold(0.5, lambda text: None)
                metrics.set_queue_size_alert_threshold(0, lambda text: None)
            for t in deliverers:
                t.join()
            print("done")
            """
        )
        done = run_python(script)
        assert done.returncode == 0, done.stderr
        assert done.stdout == "done\n"


class TestMetricsMonitor:
    def test_counts_events_by_kind(self):
        metrics = pc.MetricsMonitor()
        for kind in (
            pc.EventType.RequestSubmitted,
            pc.EventType.RequestGranted,
            pc.EventType.RequestGranted,
            pc.EventType.ResourcesReleased,
            pc.EventType.UnsafeStateDetected,
        ):
            metrics.on_event(make_event(kind))
        m = metrics.get_metrics()
        assert (m.total_requests, m.granted_requests, m.denied_requests, m.timed_out_requests) == (1, 2, 0, 0)
        assert m.unsafe_state_detections == 1

    def test_get_metrics_returns_independent_copies(self):
        metrics = pc.MetricsMonitor()
        first = metrics.get_metrics()
        first.total_requests = 99
        second = metrics.get_metrics()
        assert second is not first
        assert second.total_requests == 0

    def test_reset_metrics(self):
        metrics = pc.MetricsMonitor()
        metrics.on_event(make_event(pc.EventType.RequestDenied))
        metrics.on_snapshot(make_snapshot({1: 10}, {1: 4}))
        metrics.reset_metrics()
        m = metrics.get_metrics()
        assert (m.denied_requests, m.resource_utilization_percent) == (0, 0.0)

    def test_utilization_and_queue_alerts(self):
        metrics = pc.MetricsMonitor()
        messages = []
        metrics.set_utilization_alert_threshold(0.5, messages.append)
        metrics.set_queue_size_alert_threshold(threshold=10, callback=messages.append)
        metrics.on_snapshot(make_snapshot({1: 10, 2: 0}, {1: 4}, pending=11))
        assert metrics.get_metrics().resource_utilization_percent == pytest.approx(60.0)
        assert messages == [
            "Resource utilization 60.000000% exceeds threshold",
            "Queue size 11 exceeds threshold 10",
        ]

    def test_alert_callable_given_as_a_temporary_is_kept(self):
        messages = []
        metrics = pc.MetricsMonitor()
        metrics.set_queue_size_alert_threshold(0, lambda text: messages.append(text))
        gc.collect()
        metrics.on_snapshot(make_snapshot({}, {}, pending=1))
        assert messages == ["Queue size 1 exceeds threshold 0"]

    def test_replaced_and_dropped_alert_callables_are_released(self):
        class Callable:
            def __call__(self, text):
                pass

        first, second = Callable(), Callable()
        first_ref, second_ref = weakref.ref(first), weakref.ref(second)
        metrics = pc.MetricsMonitor()
        metrics.set_queue_size_alert_threshold(1, first)
        metrics.set_queue_size_alert_threshold(1, second)
        del first, second
        gc.collect()
        assert first_ref() is None
        assert second_ref() is not None
        del metrics
        gc.collect()
        assert second_ref() is None

    def test_alert_that_raises_reaches_the_caller_of_on_snapshot(self):
        def fail(text):
            raise KeyError(text)

        metrics = pc.MetricsMonitor()
        metrics.set_utilization_alert_threshold(0.1, fail)
        composite = pc.CompositeMonitor()
        composite.add_monitor(metrics)
        with pytest.raises(KeyError):
            composite.on_snapshot(make_snapshot({1: 10}, {1: 0}))
        assert metrics.get_metrics().resource_utilization_percent == 100.0

    def test_alert_may_call_its_own_monitor(self):
        metrics = pc.MetricsMonitor()
        seen = []
        metrics.set_queue_size_alert_threshold(0, lambda text: seen.append(metrics.get_metrics()))
        metrics.on_snapshot(make_snapshot({1: 10}, {1: 5}, pending=3))
        assert seen[0].resource_utilization_percent == 50.0

    @pytest.mark.parametrize(
        "call",
        [
            lambda m: m.set_queue_size_alert_threshold(-1, print),
            lambda m: m.set_queue_size_alert_threshold(1.5, print),
            lambda m: m.set_utilization_alert_threshold(0.5, None),
            lambda m: m.set_utilization_alert_threshold(0.5, 5),
            lambda m: m.set_utilization_alert_threshold("0.5", print),
        ],
    )
    def test_refused_settings_keep_the_earlier_alerts(self, call):
        messages = []
        metrics = pc.MetricsMonitor()
        metrics.set_utilization_alert_threshold(0.5, messages.append)
        metrics.set_queue_size_alert_threshold(10, messages.append)
        with pytest.raises(TypeError):
            call(metrics)
        metrics.on_snapshot(make_snapshot({1: 10}, {1: 0}, pending=11))
        assert len(messages) == 2


class TestClasses:
    def test_class_hierarchy(self):
        for cls in (pc.ConsoleMonitor, pc.MetricsMonitor, pc.CompositeMonitor):
            assert issubclass(cls, pc.Monitor)

    def test_console_monitor_arguments(self):
        pc.ConsoleMonitor()
        pc.ConsoleMonitor(verbosity=pc.Verbosity.Quiet)
        with pytest.raises(TypeError):
            pc.ConsoleMonitor(1)
        with pytest.raises(TypeError):
            pc.ConsoleMonitor(None)


CONSOLE_SCRIPT = textwrap.dedent(
    """
    import _pallacorde as pc

    def event(kind, **fields):
        e = pc.MonitorEvent()
        e.type = kind
        for name, value in fields.items():
            setattr(e, name, value)
        return e

    snapshot = pc.SystemSnapshot()
    snapshot.total_resources = {1: 10}
    snapshot.available_resources = {1: 4}
    snapshot.pending_requests = 2

    granted = event(pc.RequestGranted, agent_id=3, resource_type=1, quantity=2, message="Granted immediately")
    submitted = event(pc.RequestSubmitted, agent_id=3)

    normal = pc.ConsoleMonitor()
    normal.on_event(granted)
    normal.on_event(submitted)
    normal.on_snapshot(snapshot)

    pc.ConsoleMonitor(pc.Verbosity.Quiet).on_event(granted)

    class Overriding(pc.ConsoleMonitor):
        def on_event(self, e):
            print("python override called")

    composite = pc.CompositeMonitor()
    composite.add_monitor(Overriding(pc.Verbosity.Verbose))
    composite.on_event(event(pc.SafetyCheckPerformed, agent_id=1, resource_type=2, quantity=3,
                             safety_result=True, message="Safe state found"))
    composite.on_snapshot(snapshot)
    """
)

CONSOLE_EXPECTED = (
    "[Pallacorde] RequestGranted agent=3 resource=1 qty=2 | Granted immediately\n"
    "[Pallacorde] SafetyCheckPerformed agent=1 resource=2 qty=3 safe=true | Safe state found\n"
    "\n"
    "[Pallacorde] === System Snapshot ===\n"
    "  Agents: 0\n"
    "  Pending requests: 2\n"
    "  Safe state: YES\n"
    "  Resources:\n"
    "    [1] total=10 avail=4 util=60.0%\n"
    "  ========================\n"
    "\n"
)


def test_console_monitor_output_in_a_subprocess():
    """The console monitor writes to the process's standard output, flushed when the process exits."""
    done = run_python(CONSOLE_SCRIPT)
    assert done.returncode == 0, done.stderr
    assert done.stdout == CONSOLE_EXPECTED


COMPOSITE_LOOP_SCRIPT = textwrap.dedent(
    """
    import _pallacorde as pc

    class Recorder(pc.Monitor):
        def __init__(self):
            super().__init__()
            self.kinds = []

        def on_event(self, event):
            self.kinds.append(event.type)

    self_holding = pc.CompositeMonitor()
    self_holding.add_monitor(self_holding)
    first, second = pc.CompositeMonitor(), pc.CompositeMonitor()
    first.add_monitor(second)
    second.add_monitor(first)
    for entry, other in ((self_holding, self_holding), (first, second)):
        recorder, metrics = Recorder(), pc.MetricsMonitor()
        entry.add_monitor(recorder)
        other.add_monitor(metrics)
        manager = pc.ResourceManager()
        manager.set_monitor(entry)
        manager.register_resource(pc.Resource(1, "r", pc.ResourceCategory.Custom, 2))
        agent_id = manager.register_agent(pc.Agent(0, "a"))
        assert manager.request_resources(agent_id, 1, 1) == pc.RequestStatus.Granted
        assert recorder.kinds.count(pc.EventType.RequestGranted) == 1, recorder.kinds
        assert metrics.get_metrics().granted_requests == 1
        manager.set_monitor(None)
    print("told once")
    """
)


def test_composites_that_hold_themselves_tell_every_other_monitor_once():
    done = run_python(COMPOSITE_LOOP_SCRIPT)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "told once\n"
