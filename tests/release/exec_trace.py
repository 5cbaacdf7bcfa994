"""Every program that a command starts, recorded by strace as it is started,
with its whole argument list and environment: a child that lives a moment
is in the record as surely as a daemon that lives all along, however fast
or slow the machine, so a secret can be looked for in every one of them."""

import os
import re

STRACE = "/usr/bin/strace"

# "PID execve(PATH, [ARGS], [ENVIRONMENT]...": the rest of the line is what
# the program was given, as strace quotes it.
START = re.compile(r'^(\d+) +(?:execve|execveat)\((?:[^,]*, )?"((?:[^"\\]|\\.)*)"(.*)$')


def traced(command, record):
    """command, under strace following every fork and clone, each exec with
    its arguments and environment whole (-v, strings up to 1 MiB) written
    to record. Only the execs stop the traced processes (seccomp-bpf)."""
    return [STRACE, "--follow-forks", "--seccomp-bpf", "--quiet=all", "--signal=none",
            "--trace=execve,execveat", "--no-abbrev", "--string-limit=1048576",
            "--output=" + record, "--", *command]


def starts(record):
    """Each exec in record: (process id, program path, the rest of its line:
    arguments, environment and result)."""
    found = []
    with open(record, errors="replace") as file:
        for line in file:
            match = START.match(line)
            if match:
                found.append((int(match.group(1)), match.group(2), match.group(3)))
    return found


def programs(record):
    """The names of the programs that record shows started."""
    return {os.path.basename(path) for _, path, rest in starts(record)
            if not re.search(r"\) = -1 E[A-Z]+ ", rest)}


def holding(record, secret):
    """The lines of record in which secret stands: in a program's path, its
    arguments or its environment. strace writes what is not printable
    ASCII escaped, so secret must be printable ASCII without quotes or
    backslashes, as the tests' secrets are."""
    if not re.fullmatch(r'[ -!#-\[\]-~]+', secret):
        raise ValueError("a secret that strace would print escaped")
    with open(record, errors="replace") as file:
        return [line for line in file if secret in line]
