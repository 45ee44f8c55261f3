"""Test-run settings shared by the test modules."""

# The modules whose cases start fresh interpreters run longest, the first of them longest: they go first, so that
# the workers of a parallel run (pytest -n) share them out from the start instead of ending the run on them.
LONGEST_FIRST = (
    "test_manager_lifetime.py",
    "test_program_edges.py",
    "test_host_process.py",
    "test_manager_interpreter_lock.py",
    "test_soak.py",
)


def pytest_collection_modifyitems(items):
    def rank(item):
        name = item.path.name
        return LONGEST_FIRST.index(name) if name in LONGEST_FIRST else len(LONGEST_FIRST)

    items.sort(key=rank)
