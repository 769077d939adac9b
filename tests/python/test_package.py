"""The package re-exports the extension module, and its stubs describe it.

The stubs are checked against the module's own text signatures, so a method
or parameter added, renamed or reordered on either side fails here.
"""

import ast
import inspect
import types
from pathlib import Path

import pytest

import env_korvalandnes_vantra_emu as pkg
from env_korvalandnes_vantra_emu import _env_korvalandnes_vantra_emu as ext

STUB = Path(pkg.__file__).with_name("_env_korvalandnes_vantra_emu.pyi")


def test_package_reexports_the_module():
    assert pkg.__all__ == ext.__all__
    for name in ext.__all__:
        assert getattr(pkg, name) is getattr(ext, name), name


def test_package_ships_stubs_and_marker():
    here = Path(pkg.__file__).parent
    for name in ("__init__.pyi", "_env_korvalandnes_vantra_emu.pyi", "py.typed"):
        assert (here / name).is_file(), name


def _stub_tree():
    return ast.parse(STUB.read_text())


def _stub_class(tree, name):
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name == name:
            return node
    raise AssertionError(f"class {name} missing from the stubs")


def _is_property(fn):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in fn.decorator_list)


def _stub_params(fn):
    """(name, default or inspect.Parameter.empty) after self/cls."""
    args = fn.args
    assert not args.posonlyargs and not args.kwonlyargs and not args.vararg and not args.kwarg, fn.name
    positional = args.args[1:]
    defaults = [inspect.Parameter.empty] * (len(positional) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    return [(a.arg, d) for a, d in zip(positional, defaults)]


def _runtime_params(obj, skip_first):
    params = list(inspect.signature(obj).parameters.values())
    if skip_first:
        params = params[1:]
    for p in params:
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD, (obj, p)
    return [(p.name, p.default) for p in params]


def test_stub_module_names_match():
    tree = _stub_tree()
    stub_all = None
    for node in tree.body:
        if isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            stub_all = ast.literal_eval(node.value)
    assert stub_all == ext.__all__
    assert _stub_params(next(n for n in tree.body
                             if isinstance(n, ast.FunctionDef) and n.name == "extra_info_descriptors")
                        ) == _runtime_params(ext.extra_info_descriptors, skip_first=False)


@pytest.mark.parametrize("class_name", ["_ZanvoVecEnv", "KorvaLiveSnapshot"])
def test_stub_class_matches_runtime(class_name):
    cls = getattr(ext, class_name)
    stub = _stub_class(_stub_tree(), class_name)
    functions = [n for n in stub.body if isinstance(n, ast.FunctionDef)]
    stub_attributes = {f.name for f in functions if _is_property(f)}
    stub_methods = {f.name: f for f in functions if not _is_property(f) and f.name != "__new__"}

    runtime_attributes = {k for k, v in vars(cls).items() if isinstance(v, types.GetSetDescriptorType)}
    runtime_methods = {k for k, v in vars(cls).items() if isinstance(v, types.MethodDescriptorType)}
    assert stub_attributes == runtime_attributes
    assert set(stub_methods) == runtime_methods
    for name, fn in stub_methods.items():
        assert _stub_params(fn) == _runtime_params(getattr(cls, name), skip_first=True), name


def test_stub_constructor_matches_runtime():
    stub = _stub_class(_stub_tree(), "_ZanvoVecEnv")
    new = next(f for f in stub.body if isinstance(f, ast.FunctionDef) and f.name == "__new__")
    assert _stub_params(new) == _runtime_params(ext._ZanvoVecEnv, skip_first=False)
