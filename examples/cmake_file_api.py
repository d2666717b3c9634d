"""What the build tests read from CMake: a configure step that asks for the code model through
the file API, and the targets of the model that CMake writes into the build tree."""

import json
import pathlib
import re
import subprocess


def run(*command, capture=False, check=True, env=None, cwd=None, show=True):
    """Runs a command, echoed; with capture, returns its output (stdout and stderr together),
    which is shown too unless show is false and the command passed."""
    print("+ " + " ".join(str(part) for part in command), flush=True)
    result = subprocess.run([str(part) for part in command], text=True, env=env, cwd=cwd,
                            stdout=subprocess.PIPE if capture else None,
                            stderr=subprocess.STDOUT if capture else None)
    if capture and result.stdout and (show or result.returncode != 0):
        print(result.stdout, end="", flush=True)
    if check and result.returncode != 0:
        raise AssertionError(f"{command[0]} exited with {result.returncode}")
    return result


def configure(cmake, source, build, *args, check=True):
    """Configures source into build with a stateless code-model query; returns the result."""
    query = pathlib.Path(build) / ".cmake" / "api" / "v1" / "query"
    query.mkdir(parents=True, exist_ok=True)
    (query / "codemodel-v2").touch()
    return run(cmake, "-S", source, "-B", build, *args, capture=True, check=check)


def load_targets(build, config=None):
    """{target name: (project name, target json)} for the build's code model."""
    reply = pathlib.Path(build) / ".cmake" / "api" / "v1" / "reply"
    index = json.loads(max(reply.glob("index-*.json")).read_text())
    model = json.loads((reply / index["reply"]["codemodel-v2"]["jsonFile"]).read_text())
    configuration = next(c for c in model["configurations"]
                         if config is None or c["name"] == config)
    projects = [p["name"] for p in configuration["projects"]]
    targets = {}
    for entry in configuration["targets"]:
        target = json.loads((reply / entry["jsonFile"]).read_text())
        targets[target["name"]] = (projects[entry["projectIndex"]], target)
    return targets


def compile_flags(target):
    """Every compile flag of the target's sources, in order."""
    return [flag for group in target.get("compileGroups", [])
            for fragment in group.get("compileCommandFragments", [])
            for flag in fragment["fragment"].split()]


def warning_flags(target):
    return [flag for flag in compile_flags(target) if re.match(r"-W(?!l,)", flag)]


def link_flags(target):
    return [flag for fragment in target.get("link", {}).get("commandFragments", [])
            if fragment["role"] == "flags" for flag in fragment["fragment"].split()]


def defines(target):
    return [d["define"] for group in target.get("compileGroups", [])
            for d in group.get("defines", [])]


def include_dirs(target):
    return [i["path"] for group in target.get("compileGroups", [])
            for i in group.get("includes", [])]


def source_paths(target):
    return [s["path"] for s in target.get("sources", [])]
