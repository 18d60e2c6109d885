#!/usr/bin/python3
"""Checks real answers of the server against docs/openapi.yaml.

    contract_validate.py OPENAPI.yaml ANSWERS.json

ANSWERS.json is a list of answers, each
    {"operation": operationId, "method": "GET", "target": "/api/...", "case": label,
     "request_content_type": "...", "request_body": "...",
     "status": 200, "headers": [[name, value], ...], "body": "..."}

Each answer must match its operation: the status is one the operation lists,
the Content-Type is one of that response's media types (no body where the
response has no content; an empty JSON body only where the media type shows
the empty-body example), the body validates against the media type's schema
(JSON Schema 2020-12, the document's $refs resolved) and each documented
header that is present validates against its schema. A request whose write
succeeded ({"mensagem":"SUCESSO"}) must validate against the documented request
body. Every operation of the document must have at least one answer.

Prints every mismatch, then the statuses checked per operation; exits 1 when
anything did not match.
"""

import json
import re
import sys

import jsonschema
import yaml

METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
EMPTY_BODY_EXAMPLE = "#/components/examples/EmptyBody"

FORMATS = jsonschema.FormatChecker()


@FORMATS.checks("int32")
def _int32(value):
    return not isinstance(value, int) or isinstance(value, bool) or -(2**31) <= value < 2**31


class Contract:
    def __init__(self, document):
        self.document = document
        self.resolver = jsonschema.RefResolver(base_uri="", referrer=document)
        self.operations = {}
        for path, item in document.get("paths", {}).items():
            for method in METHODS:
                if method in item:
                    operation = item[method]
                    self.operations[operation["operationId"]] = (method.upper(), path, operation)

    def resolve(self, node):
        """Follows $ref chains of components (responses, headers, examples, ...)."""
        seen = 0
        while isinstance(node, dict) and "$ref" in node and seen < 16:
            _, node = self.resolver.resolve(node["$ref"])
            seen += 1
        return node

    def schema_errors(self, schema, instance):
        validator = jsonschema.Draft202012Validator(
            schema, resolver=self.resolver, format_checker=FORMATS
        )
        errors = sorted(validator.iter_errors(instance), key=lambda e: list(e.absolute_path))
        return [describe(e) for e in errors]


def describe(error):
    where = "/".join(str(p) for p in error.absolute_path) or "(body)"
    message = error.message
    if len(message) > 300:
        message = message[:300] + "..."
    return f"at {where}: {message}"


def template_pattern(path):
    parts = re.split(r"(\{[^}]+\})", path)
    regex = "".join("[^/]*" if p.startswith("{") else re.escape(p) for p in parts)
    return re.compile(regex + "$", re.IGNORECASE)


def media_base(content_type):
    return content_type.split(";", 1)[0].strip().lower()


def header_values(answer, name):
    return [v for n, v in answer.get("headers", []) if n.lower() == name.lower()]


def shows_empty_body(contract, media):
    for example in (media.get("examples") or {}).values():
        if example.get("$ref") == EMPTY_BODY_EXAMPLE:
            return True
        if contract.resolve(example).get("value") == "":
            return True
    return False


def check(contract, answer):
    """The mismatches of one answer, as texts."""
    found = contract.operations.get(answer["operation"])
    if found is None:
        return [f"operation {answer['operation']} is not in the document"]
    method, path, operation = found
    problems = []
    if answer["method"].upper() != method or not template_pattern(path).match(
        answer["target"].split("?", 1)[0]
    ):
        problems.append(f"{answer['method']} {answer['target']} is not {method} {path}")

    status = str(answer["status"])
    responses = operation.get("responses", {})
    response = responses.get(status, responses.get("default"))
    if response is None:
        listed = ", ".join(sorted(responses))
        return problems + [f"status {status} is not documented (documented: {listed})"]
    response = contract.resolve(response)

    for name, header in (response.get("headers") or {}).items():
        header = contract.resolve(header)
        for value in header_values(answer, name):
            for error in contract.schema_errors(header.get("schema", {}), value):
                problems.append(f"header {name}: {value!r} {error}")

    body = answer["body"]
    content_type = next(iter(header_values(answer, "Content-Type")), "")
    content = response.get("content")
    if not content:
        if body:
            problems.append(f"the document says no content, the answer has {len(body)} bytes")
        return problems
    base = media_base(content_type)
    media = next((m for k, m in content.items() if media_base(k) == base), None)
    if media is None:
        listed = ", ".join(content)
        return problems + [f"Content-Type {content_type!r} is not documented (documented: {listed})"]
    schema = media.get("schema", {})
    if base == "application/json" or base.endswith("+json"):
        if body == "":
            if not shows_empty_body(contract, media):
                problems.append("empty body, but the document shows no empty-body answer here")
            return problems
        try:
            instance = json.loads(body)
        except ValueError as e:
            return problems + [f"body is not JSON ({e}): {body[:200]!r}"]
    else:
        instance = body
    problems += contract.schema_errors(schema, instance)
    return problems


def check_request(contract, answer):
    """A request the server carried out must be one the document allows."""
    if not answer.get("request_body") or answer["body"] != '{"mensagem":"SUCESSO"}':
        return []
    _, _, operation = contract.operations[answer["operation"]]
    request_body = contract.resolve(operation.get("requestBody"))
    if not request_body:
        return ["a body was accepted, but the document has no request body"]
    base = media_base(answer.get("request_content_type") or "application/json")
    media = next((m for k, m in request_body["content"].items() if media_base(k) == base), None)
    if media is None:
        return [f"request Content-Type {base} accepted, but not documented"]
    try:
        instance = json.loads(answer["request_body"])
    except ValueError:
        return []  # not JSON: only the documented failure answers can follow
    return ["request " + e for e in contract.schema_errors(media.get("schema", {}), instance)]


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        contract = Contract(yaml.safe_load(f))
    with open(argv[2], encoding="utf-8") as f:
        answers = json.load(f)

    mismatches = 0
    covered = {op: set() for op in contract.operations}
    for answer in answers:
        problems = check(contract, answer)
        if answer["operation"] in contract.operations:
            problems += check_request(contract, answer)
            covered[answer["operation"]].add(answer["status"])
        for problem in problems:
            mismatches += 1
            print(
                f"MISMATCH {answer['operation']} {answer['method']} {answer['target']}"
                f" [{answer.get('case', '')}] status {answer['status']}: {problem}"
            )
    for operation, statuses in covered.items():
        if not statuses:
            mismatches += 1
            print(f"MISMATCH {operation}: documented, but no answer was checked")

    print(f"{len(answers)} answers checked against {len(contract.operations)} operations:")
    for operation, statuses in covered.items():
        print(f"  {operation}: {' '.join(str(s) for s in sorted(statuses))}")
    print(f"{mismatches} mismatch(es)")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
