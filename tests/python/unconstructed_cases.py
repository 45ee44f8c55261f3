"""Calls on and with instances whose __init__ never ran, for every class of the module (used by
test_unconstructed.py, in a fresh interpreter per class).

The classes, their methods and their parameters are read from the module itself: the classes by walking it and its
`ai` submodule, the parameters from the signature lines that pybind11 writes into each doc string. A sample value is
made for every parameter type, so that each call would succeed on constructed objects; one parameter at a time is
then given an unconstructed instance instead.
"""

import datetime
import sys

import _pallacorde as pc

MESSAGE_END = ".__init__() must be called when overriding __init__"

# Attributes that construct an object, finalise one, read only the class (an enumeration's members and doc), or
# belong to pybind11's interoperation with other modules.
NOT_CALLED = {"__init__", "__new__", "__setstate__", "__del__", "__members__", "__doc__", "_pybind11_conduit_v1_"}

PLAIN_SAMPLES = {
    "typing.SupportsInt": lambda: 1,
    "typing.SupportsFloat": lambda: 0.5,
    "str": lambda: "x",
    "bool": lambda: True,
    "datetime.timedelta": lambda: datetime.timedelta(0),
}

# Classes that Python cannot construct, with a way to obtain one.
FACTORIES = {
    pc.FutureRequestStatus: lambda: pc.ResourceManager().request_resources_async(1, 1, 1),
}


def module_classes():
    """Every class of the module and of `ai`, nested enumerations included; the exception classes are Python's."""
    found = []

    def add(cls):
        if cls in found:
            return
        found.append(cls)
        for value in vars(cls).values():
            if isinstance(value, type) and value.__module__.startswith("_pallacorde"):
                add(value)

    for module in (pc, pc.ai):
        for value in vars(module).values():
            if isinstance(value, type) and not issubclass(value, BaseException):
                add(value)
    return found


def full_name(cls):
    return f"{cls.__module__}.{cls.__qualname__}"


def resolve(name):
    """The class that a signature names, such as _pallacorde.ai.RateLimiter.WindowType."""
    parts = name.split(".")
    assert parts[0] == "_pallacorde", name
    target = pc
    for part in parts[1:]:
        target = getattr(target, part)
    return target


def split_top_level(text):
    """Splits a parameter list at the commas outside brackets."""
    parts, depth, current = [], 0, ""
    for char in text:
        depth += char in "[(" and 1 or char in "])" and -1 or 0
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def signatures(doc):
    """The parameter annotations of each overload that a pybind11 doc string shows, `self` included."""
    lines = [line.strip() for line in (doc or "").splitlines()]
    if "Overloaded function." in lines:
        lines = [line.split(". ", 1)[1] for line in lines if line[:1].isdigit() and ". " in line]
    else:
        lines = [line for line in lines[:1] if ") ->" in line]
    result = []
    for line in lines:
        inside = line[line.index("(") + 1 : line.rindex(") ->")]
        annotations = []
        for parameter in split_top_level(inside):
            if parameter == "/":
                continue
            annotation = parameter.split(": ", 1)[1] if ": " in parameter else "object"
            annotations.append(annotation.split(" = ", 1)[0])
        result.append(annotations)
    return result


def constructed(cls):
    if cls in FACTORIES:
        return FACTORIES[cls]()
    if hasattr(cls, "__members__"):
        return next(iter(cls.__members__.values()))
    (annotations,) = signatures(cls.__init__.__doc__)[:1]
    return cls(*[sample(annotation, cls) for annotation in annotations[1:]])


def sample(annotation, owner):
    """A value of the annotated type that a call on constructed objects accepts; `object` stands for the owner."""
    if annotation in PLAIN_SAMPLES:
        return PLAIN_SAMPLES[annotation]()
    if annotation.endswith(" | None"):
        return None
    if annotation.startswith("collections.abc.Callable"):
        return lambda *args: None
    if annotation.startswith("collections.abc.Sequence["):
        return []
    if annotation.startswith("collections.abc.Mapping["):
        return {}
    if annotation == "object":
        return constructed(owner)
    if annotation.startswith("_pallacorde."):
        return constructed(resolve(annotation))
    raise AssertionError(f"no sample for the parameter type {annotation}")


def unconstructed(cls):
    return cls.__new__(cls)


def accepted_class(annotation):
    """The module class that a parameter takes directly, optionally or as the elements of a sequence; None if none."""
    for prefix, suffix in (("collections.abc.Sequence[", "]"), ("", " | None"), ("", "")):
        if annotation.startswith(prefix + "_pallacorde.") and annotation.endswith(suffix):
            return resolve(annotation[len(prefix) : len(annotation) - len(suffix)])
    return None


def own_callables(cls):
    """(name, attribute) of the methods and properties that `cls` defines itself."""
    for name, attribute in vars(cls).items():
        if name in NOT_CALLED or isinstance(attribute, type):
            continue
        if isinstance(attribute, property) or (callable(attribute) and attribute.__doc__):
            yield name, attribute


def inherited_callables(cls):
    """(name, attribute) of the methods and properties of `cls` and its module base classes."""
    seen = set()
    for base in cls.__mro__:
        if not base.__module__.startswith("_pallacorde"):
            continue
        for name, attribute in own_callables(base):
            if name not in seen:
                seen.add(name)
                yield name, attribute


def calls_on(cls):
    """(description, call) for every method and property of an unconstructed `cls`."""
    for name, attribute in inherited_callables(cls):
        if isinstance(attribute, property):
            yield f"{name} (read)", lambda name=name: getattr(unconstructed(cls), name)
            if attribute.fset is not None:
                (annotations,) = signatures(attribute.fset.__doc__)
                yield f"{name} (assigned)", lambda name=name, annotation=annotations[1]: setattr(
                    unconstructed(cls), name, sample(annotation, cls)
                )
            continue
        for number, annotations in enumerate(signatures(attribute.__doc__)):
            yield f"{name} (form {number + 1})", lambda name=name, annotations=annotations: getattr(
                unconstructed(cls), name
            )(*[sample(annotation, cls) for annotation in annotations[1:]])


def forms_of(attribute):
    """The parameter annotations of each form of a method, or of a property's assignment."""
    if isinstance(attribute, property):
        return signatures(attribute.fset.__doc__) if attribute.fset else []
    return signatures(attribute.__doc__)


def calls_with(given):
    """(description, call) for every parameter of the module, constructors' included, that takes an instance of
    `given`, each handed an unconstructed one: in place, or as the one element of a list for a sequence."""
    for receiver in module_classes():
        members = [] if hasattr(receiver, "__members__") or receiver in FACTORIES else [("__init__", receiver.__init__)]
        for name, attribute in members + list(own_callables(receiver)):
            for annotations in forms_of(attribute):
                for position, annotation in enumerate(annotations[1:], start=1):
                    accepted = accepted_class(annotation)
                    if accepted is not None and issubclass(given, accepted):
                        yield (
                            f"{full_name(receiver)}.{name} argument {position}",
                            call_with(given, receiver, name, attribute, annotations, position),
                        )


def call_with(given, receiver, name, attribute, annotations, position):
    def arguments():
        values = [sample(annotation, receiver) for annotation in annotations[1:]]
        handed = unconstructed(given)
        sequence = annotations[position].startswith("collections.abc.Sequence[")
        values[position - 1] = [handed] if sequence else handed
        return values

    if name == "__init__":
        return lambda: receiver(*arguments())
    if isinstance(attribute, property):
        return lambda: setattr(constructed(receiver), name, arguments()[0])
    return lambda: getattr(constructed(receiver), name)(*arguments())


def python_subclass(cls):
    """A Python subclass of `cls`, or None where pybind11 refuses one."""
    try:
        return type("PythonSubclass", (cls,), {})
    except TypeError:
        return None


def run(cls):
    """Runs every case for `cls` and prints one line per case; a case that crashes is the last one started."""
    counted = 0
    failures = 0

    def check(description, call, expected_class):
        nonlocal counted, failures
        print("START", description, flush=True)
        try:
            call()
        except TypeError as error:
            text = str(error)
            if text.endswith(MESSAGE_END) and expected_class.__name__ in text:
                counted += 1
                return
            outcome = f"TypeError {text!r}"
        except Exception as error:  # noqa: BLE001 - any other outcome is the failure being reported
            outcome = f"{type(error).__name__} {error!r}"
        else:
            outcome = "no error"
        failures += 1
        print("FAIL", description, "->", outcome, flush=True)

    for description, call in calls_on(cls):
        check(f"{full_name(cls)}.{description}", call, cls)
    subclass = python_subclass(cls)
    for given in [cls] + ([subclass] if subclass else []):
        for description, call in calls_with(given):
            check(f"{given.__qualname__} as {description}", call, cls)
    print("COUNTED", counted, "FAILED", failures, flush=True)


if __name__ == "__main__":
    run(resolve(sys.argv[1]))
