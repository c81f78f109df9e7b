"""Every public part of the package says what it is: classes, functions,
properties, and the fields of the data classes (by the string under them,
which help() and documentation tools show)."""

import ast
import pathlib

import korvat

PACKAGE = pathlib.Path(korvat.__file__).resolve().parent


def public(name):
    return not name.startswith("_")


def undocumented(tree, where):
    """Names of public definitions in a module or class body without a docstring."""
    found = []
    body = tree.body
    for k, node in enumerate(body):
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            setter = any(isinstance(d, ast.Attribute) and d.attr == "setter"
                         for d in getattr(node, "decorator_list", []))
            if public(node.name) and not setter:  # a setter shares its property's docstring
                if ast.get_docstring(node) is None:
                    found.append(f"{where}{node.name}")
                if isinstance(node, ast.ClassDef):
                    found += undocumented(node, f"{where}{node.name}.")
            continue
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            name = node.target.id
        elif isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            name = node.targets[0].id
        else:
            continue
        if not public(name) or name == "__all__":
            continue
        after = body[k + 1] if k + 1 < len(body) else None
        if not (isinstance(after, ast.Expr) and isinstance(after.value, ast.Constant)
                and isinstance(after.value.value, str)):
            found.append(f"{where}{name}")
    return found


def test_every_public_member_has_a_docstring():
    missing = []
    for path in sorted(PACKAGE.glob("*.py")):
        tree = ast.parse(path.read_text())
        missing += undocumented(tree, f"{path.stem}.")
    assert missing == [], "\n".join(missing)


def test_the_exported_names_are_documented_at_run_time_too():
    for name in korvat.__all__:
        obj = getattr(korvat, name)
        if isinstance(obj, type):
            assert obj.__doc__, name
