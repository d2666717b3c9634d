#!/usr/bin/env python3
"""Checks a JUnit XML report against the structure that Jenkins and GitLab read (the common
JUnit schema: Ant's, with Jenkins' testcase properties and file/line attributes), then prints
its content as one JSON object for a test to judge.

usage: junit_structure.py REPORT

Checked: each element's allowed attributes (and the required ones), its allowed children, their
order and how often each may appear; no text where the schema has none; numbers where it has
numbers; a timestamp without a zone; the counts of testsuite and testsuites agree with the
testcases. Exit status 0 and the JSON on stdout when the document conforms; 1 and the problems
on stderr when not.
"""
import json
import re
import sys
import xml.etree.ElementTree as ET

TEXT = "text"  # an element that holds text only
MANY = None
INTEGER = re.compile(r"[0-9]+")
DECIMAL = re.compile(r"[0-9]+(\.[0-9]+)?")
TIMESTAMP = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}")

COUNTS = {"tests", "failures", "errors", "skipped", "disabled", "assertions"}
# tag: (allowed attributes, required attributes, children: a sequence of (tags, most) slots,
# in order; or TEXT)
SCHEMA = {
    "testsuites": ({"name", "time", "timestamp"} | COUNTS, set(), [({"testsuite"}, MANY)]),
    "testsuite": ({"name", "time", "timestamp", "hostname", "id", "package", "file"} | COUNTS,
                  {"name", "tests"},
                  [({"properties"}, 1), ({"testcase"}, MANY), ({"system-out"}, 1),
                   ({"system-err"}, 1)]),
    "properties": (set(), set(), [({"property"}, MANY)]),
    "property": ({"name", "value"}, {"name", "value"}, []),
    "testcase": ({"name", "classname", "assertions", "time", "file", "line"}, {"name"},
                 [({"properties"}, 1), ({"skipped"}, 1), ({"error", "failure"}, MANY),
                  ({"system-out"}, 1), ({"system-err"}, 1)]),
    "skipped": ({"message"}, set(), TEXT),
    "failure": ({"message", "type"}, set(), TEXT),
    "error": ({"message", "type"}, set(), TEXT),
    "system-out": (set(), set(), TEXT),
    "system-err": (set(), set(), TEXT),
}
FORMATS = {"time": DECIMAL, "line": INTEGER, "timestamp": TIMESTAMP,
           **{name: INTEGER for name in COUNTS}}


def check(element, path, problems):
    where = f"{path}/{element.tag}"
    if element.tag not in SCHEMA:
        problems.append(f"{where}: element not in the schema")
        return
    allowed, required, children = SCHEMA[element.tag]
    for name, value in element.attrib.items():
        if name not in allowed:
            problems.append(f"{where}: attribute {name} not allowed")
        elif name in FORMATS and not FORMATS[name].fullmatch(value):
            problems.append(f"{where}: attribute {name}={value!r} is not of its form")
    for name in sorted(required - set(element.attrib)):
        problems.append(f"{where}: attribute {name} missing")
    if children == TEXT:
        if len(element):
            problems.append(f"{where}: holds elements, may hold text only")
        return
    if (element.text or "").strip() or any((child.tail or "").strip() for child in element):
        problems.append(f"{where}: holds text, may hold elements only")
    slot, used = 0, 0
    for child in element:
        while slot < len(children) and child.tag not in children[slot][0]:
            slot, used = slot + 1, 0
        if slot == len(children):
            problems.append(f"{where}: {child.tag} not allowed here (or out of order)")
            return
        used += 1
        if children[slot][1] is not MANY and used > children[slot][1]:
            problems.append(f"{where}: more than {children[slot][1]} {child.tag}")
        check(child, where, problems)


def check_counts(suite, where, problems):
    cases = suite.findall("testcase")
    expected = {"tests": len(cases),
                "failures": sum(1 for c in cases if c.find("failure") is not None),
                "errors": sum(1 for c in cases if c.find("error") is not None),
                "skipped": sum(1 for c in cases if c.find("skipped") is not None)}
    for name, count in expected.items():
        if suite.get(name) is not None and suite.get(name) != str(count):
            problems.append(f"{where}: {name}={suite.get(name)} but {count} testcases say so")
    return expected


def properties_of(element):
    found = element.find("properties")
    return {} if found is None else {p.get("name"): p.get("value") for p in found}


def text_of(element, tag):
    found = element.find(tag)
    return None if found is None else (found.text or "")


def content(root):
    suites = []
    for suite in root.findall("testsuite"):
        cases = []
        for case in suite.findall("testcase"):
            skipped, failure = case.find("skipped"), case.find("failure")
            cases.append({
                "attributes": dict(case.attrib),
                "properties": properties_of(case),
                "skipped": None if skipped is None else dict(skipped.attrib),
                "failure": None if failure is None else {**failure.attrib,
                                                         "text": failure.text or ""},
                "system_out": text_of(case, "system-out"),
                "system_err": text_of(case, "system-err"),
            })
        suites.append({"attributes": dict(suite.attrib), "properties": properties_of(suite),
                       "cases": cases})
    return {"attributes": dict(root.attrib), "suites": suites}


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = ET.parse(argv[1]).getroot()
    problems = []
    if root.tag != "testsuites":
        problems.append(f"the root is {root.tag}, not testsuites")
    else:
        check(root, "", problems)
        totals = {"tests": 0, "failures": 0, "errors": 0, "skipped": 0}
        for index, suite in enumerate(root.findall("testsuite")):
            for name, count in check_counts(suite, f"/testsuites/testsuite[{index}]",
                                            problems).items():
                totals[name] += count
        for name, count in totals.items():
            if root.get(name) is not None and root.get(name) != str(count):
                problems.append(f"/testsuites: {name}={root.get(name)} but the suites hold {count}")
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    print(json.dumps(content(root)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
