# SPDX-License-Identifier: Apache-2.0
# A stdout callback for ad-hoc runs of mrn's fleet lines (ansible-core 2.14
# and later): one JSON object per line, written to the descriptor named by
# MRN_FLEET_EVENTS_FD as the run goes. Nothing is printed on standard output.
#
#   {"event": "start", "host": H}
#   {"event": "result", "host": H, "rc": N, "stdout": S, "stderr": S,
#    "delta": S, "msg": S, "failed": B}
#   {"event": "unreachable", "host": H, "msg": S}
#   {"event": "stats", "hosts": {H: {"ok": N, "failures": N,
#    "unreachable": N}}}
#
# stdout and stderr are each cut to their first 1 MiB (with "truncated").
from __future__ import annotations

import json
import os

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = """
    name: mrn_fleet
    type: stdout
    short_description: JSON lines of each host's result for mrn
    description:
      - Writes one JSON object per event to the descriptor in MRN_FLEET_EVENTS_FD.
"""

LIMIT = 1 << 20


def _text(value):
    if value is None:
        return ""
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return str(value)


def _capped(value):
    text = _text(value)
    data = text.encode("utf-8", "surrogateescape")
    if len(data) <= LIMIT:
        return text, False
    return data[:LIMIT].decode("utf-8", "ignore"), True


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "stdout"
    CALLBACK_NAME = "mrn_fleet"

    def __init__(self):
        super().__init__()
        self._out = None
        fd = os.environ.get("MRN_FLEET_EVENTS_FD", "")
        if fd.isdigit():
            try:
                self._out = os.fdopen(int(fd), "w", encoding="utf-8", errors="replace", buffering=1)
            except OSError:
                self._out = None

    def _emit(self, obj):
        if self._out is None:
            return
        try:
            self._out.write(json.dumps(obj, ensure_ascii=False) + "\n")
            self._out.flush()
        except (OSError, ValueError):
            self._out = None

    def _host(self, result):
        return result._host.get_name()

    def v2_runner_on_start(self, host, task):
        self._emit({"event": "start", "host": host.get_name()})

    def _result(self, result, failed):
        res = result._result
        stdout, cut_out = _capped(res.get("stdout"))
        stderr, cut_err = _capped(res.get("stderr"))
        rc = res.get("rc")
        if not isinstance(rc, int):
            rc = 1 if failed else 0
        obj = {
            "event": "result",
            "host": self._host(result),
            "rc": rc,
            "stdout": stdout,
            "stderr": stderr,
            "delta": _text(res.get("delta")),
            "msg": _text(res.get("msg")),
            "failed": bool(failed),
        }
        if cut_out or cut_err:
            obj["truncated"] = True
        self._emit(obj)

    def v2_runner_on_ok(self, result):
        self._result(result, False)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._result(result, True)

    def v2_runner_on_skipped(self, result):
        self._result(result, False)

    def v2_runner_on_unreachable(self, result):
        self._emit({"event": "unreachable", "host": self._host(result), "msg": _text(result._result.get("msg"))})

    def v2_playbook_on_stats(self, stats):
        hosts = {}
        for name in sorted(stats.processed.keys()):
            s = stats.summarize(name)
            hosts[name] = {"ok": s.get("ok", 0), "failures": s.get("failures", 0),
                           "unreachable": s.get("unreachable", 0)}
        self._emit({"event": "stats", "hosts": hosts})
