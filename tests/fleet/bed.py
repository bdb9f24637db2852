#!/usr/bin/env python3
"""A test bed of sshd hosts on loopback addresses, for the fleet tests.

    bed.py up DIR [--hosts N] [--port P]   sets the bed up under DIR (empty
                                           or missing), prints "ok" or
                                           "skip: REASON" and exits 0
    bed.py down DIR                        stops everything of the bed
    bed.py procs DIR HOST                  the command lines running in
                                           HOST's namespace, but for sshd
    bed.py skip-reason                     why a bed cannot be had, or ""

Every host is Debian's sshd in its own UTS, mount and PID namespace
(unshare), with its own hostname, listening on 127.0.1.N only. In each
namespace /etc/passwd, /etc/shadow, /etc/group and /etc/sudoers are bind
mounts of copies that add the test user "mrnfleet" (key login, password
field "*", password-less sudo), so nothing of the machine is changed.
Faults are bind mounts inside one host's namespace:
  - the hosts named db* have /usr/bin/uptime replaced by a program that
    fails ("uptime: cannot read /var/run/utmp") with exit code 3;
  - the hosts db* run the line through sudo (ansible_become), and db2 has
    sudoers without NOPASSWD (a sudo needs a password).
Hosts that cannot be reached:
  - gone:     127.0.1.200, nothing listens there (connection refused);
  - silent:   127.0.1.201, a listener that accepts and never speaks;
  - rekeyed:  127.0.1.202, sshd whose host key is not the known one;
  - stranger: 127.0.1.203, sshd missing from the known-hosts file;
  - badkey:   127.0.1.204, sshd that the inventory gives a key it refuses.
The inventory (DIR/hosts), its ansible.cfg (DIR/ansible.cfg, a test-local
known-hosts file DIR/known_hosts) and the keys are all under DIR.
Groups: web (web1..), db (db1, db2), bad (gone, silent, rekeyed, stranger,
badkey).
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

USER = "mrnfleet"
UID = 39731


def skip_reason():
    if os.geteuid() != 0:
        return "needs root (sshd hosts in namespaces)"
    for tool in ("unshare", "/usr/sbin/sshd", "ssh-keygen", "ansible"):
        if not shutil.which(tool):
            return f"{tool} is not installed (scripts/bootstrap.sh installs it)"
    probe = subprocess.run(["unshare", "--uts", "--mount", "--pid", "--fork", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return "namespaces are unavailable: " + probe.stderr.strip()
    return ""


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def host_names(count):
    web = [f"web{i}" for i in range(1, max(count - 2, 1) + 1)]
    return web, ["db1", "db2"]


def up(root, count, port):
    reason = skip_reason()
    if reason:
        print("skip: " + reason)
        return 0
    os.makedirs(root, exist_ok=True)
    root = os.path.abspath(root)
    os.chmod(root, 0o755)
    home = os.path.join(root, "home")
    os.makedirs(os.path.join(home, ".ssh"), exist_ok=True)
    os.makedirs(os.path.join(root, "etc"), exist_ok=True)
    os.makedirs(os.path.join(root, "cp"), exist_ok=True)
    for name in ("id", "hostkey", "otherkey", "wrongid"):
        if not os.path.exists(os.path.join(root, name)):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(root, name)],
                           check=True)
    shutil.copy(os.path.join(root, "id.pub"), os.path.join(home, ".ssh", "authorized_keys"))
    os.chown(home, UID, UID)
    for dirpath, dirs, files in os.walk(home):
        for n in dirs + files:
            os.chown(os.path.join(dirpath, n), UID, UID)
    os.chmod(os.path.join(home, ".ssh"), 0o700)
    # The user's databases with the test user added.
    etc = os.path.join(root, "etc")
    with open("/etc/passwd") as f:
        passwd = f.read()
    write(os.path.join(etc, "passwd"), passwd + f"{USER}:x:{UID}:{UID}:fleet test:{home}:/bin/sh\n")
    with open("/etc/group") as f:
        group = f.read()
    write(os.path.join(etc, "group"), group + f"{USER}:x:{UID}:\n")
    with open("/etc/shadow") as f:
        shadow = f.read()
    write(os.path.join(etc, "shadow"), shadow + f"{USER}:*:19000:0:99999:7:::\n", 0o640)
    base_sudo = "Defaults env_reset\nroot ALL=(ALL:ALL) ALL\n"
    write(os.path.join(etc, "sudoers"), base_sudo + f"{USER} ALL=(ALL) NOPASSWD: ALL\n", 0o440)
    write(os.path.join(etc, "sudoers.pw"), base_sudo + f"{USER} ALL=(ALL) ALL\n", 0o440)
    write(os.path.join(etc, "uptime"),
          "#!/bin/sh\necho 'uptime: cannot read /var/run/utmp' >&2\nexit 3\n", 0o755)
    sshd_config = f"""Port {port}
HostKey HOSTKEY
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin no
StrictModes no
AuthorizedKeysFile {home}/.ssh/authorized_keys
PidFile none
MaxStartups 100:30:200
MaxSessions 100
LogLevel ERROR
Subsystem sftp internal-sftp
"""
    web, db = host_names(count)
    hosts = {}
    number = 1
    for name in web + db:
        hosts[name] = f"127.0.1.{number}"
        number += 1
    hosts["rekeyed"] = "127.0.1.202"
    hosts["stranger"] = "127.0.1.203"
    hosts["badkey"] = "127.0.1.204"
    pids = {}
    for name, addr in hosts.items():
        key = os.path.join(root, "otherkey" if name == "rekeyed" else "hostkey")
        cfg = os.path.join(root, f"sshd_{name}.conf")
        write(cfg, sshd_config.replace("HOSTKEY", key) + f"ListenAddress {addr}\n")
        binds = [("passwd", "/etc/passwd"), ("group", "/etc/group"), ("shadow", "/etc/shadow"),
                 ("sudoers.pw" if name == "db2" else "sudoers", "/etc/sudoers")]
        write(os.path.join(etc, f"hosts.{name}"), f"127.0.0.1 localhost\n{addr} {name}\n")
        binds.append((f"hosts.{name}", "/etc/hosts"))
        if name.startswith("db"):
            binds.append(("uptime", "/usr/bin/uptime"))
        script = f"hostname {name} && mkdir -p /run/sshd && "
        script += "".join(f"mount --bind {os.path.join(etc, src)} {dst} && " for src, dst in binds)
        script += f"exec /usr/sbin/sshd -D -e -f {cfg}"
        log = open(os.path.join(root, f"sshd_{name}.log"), "w")
        p = subprocess.Popen(["unshare", "--uts", "--mount", "--pid", "--fork", "--kill-child",
                              "--mount-proc", "sh", "-c", script],
                             stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        pids[name] = p.pid
    # The silent listener: accepts and never speaks.
    listener = subprocess.Popen([sys.executable, os.path.abspath(__file__), "listen", "127.0.1.201", str(port)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
    pids["silent"] = listener.pid
    write(os.path.join(root, "pids.json"), json.dumps(pids))
    # Wait until every sshd (and the listener) accepts.
    deadline = time.monotonic() + 30
    waiting = dict(hosts, silent="127.0.1.201")
    while waiting and time.monotonic() < deadline:
        for name, addr in list(waiting.items()):
            try:
                socket.create_connection((addr, port), timeout=1).close()
                del waiting[name]
            except OSError:
                pass
        if waiting:
            time.sleep(0.05)
    if waiting:
        print("error: not listening: " + ", ".join(sorted(waiting)))
        down(root)
        return 1
    with open(os.path.join(root, "hostkey.pub")) as f:
        known_key = " ".join(f.read().split()[:2])
    known = "".join(f"[{addr}]:{port} {known_key}\n" for name, addr in hosts.items() if name != "stranger")
    write(os.path.join(root, "known_hosts"), known)
    lines = ["[web]"] + [f"{n} ansible_host={hosts[n]}" for n in web]
    lines += ["", "[db]"] + [f"{n} ansible_host={hosts[n]}" for n in db]
    lines += ["", "[db:vars]", "ansible_become=true"]
    lines += ["", "[bad]", "gone ansible_host=127.0.1.200", "silent ansible_host=127.0.1.201",
              "rekeyed ansible_host=127.0.1.202", "stranger ansible_host=127.0.1.203",
              f"badkey ansible_host=127.0.1.204 ansible_ssh_private_key_file={root}/wrongid"]
    lines += ["", "[all:vars]", f"ansible_port={port}", f"ansible_user={USER}",
              f"ansible_ssh_private_key_file={root}/id",
              "ansible_python_interpreter=/usr/bin/python3",
              f"ansible_ssh_common_args='-o UserKnownHostsFile={root}/known_hosts -o StrictHostKeyChecking=yes'"]
    write(os.path.join(root, "hosts"), "\n".join(lines) + "\n")
    write(os.path.join(root, "ansible.cfg"), f"""[defaults]
inventory = {root}/hosts
host_key_checking = True
# A user's own choices that a fleet run must override.
stdout_callback = yaml
strategy = free
interpreter_python = /usr/bin/python3
local_tmp = {root}/tmp
[ssh_connection]
control_path_dir = {root}/cp
""")
    print("ok")
    return 0


def ns_init(root, name):
    with open(os.path.join(root, "pids.json")) as f:
        pid = json.load(f)[name]
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return int(f.read().split()[0])


def procs(root, name):
    init = ns_init(root, name)
    target = os.readlink(f"/proc/{init}/ns/pid")
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/ns/pid") != target:
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except OSError:
            continue
        if not args or args.startswith("/usr/sbin/sshd") or args.startswith("sshd:"):
            continue
        out.append(args)
    print("\n".join(out))
    return 0


def down(root):
    path = os.path.join(root, "pids.json")
    if not os.path.exists(path):
        return 0
    with open(path) as f:
        pids = json.load(f)
    for pid in pids.values():
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
    for pid in pids.values():
        for _ in range(100):
            try:
                os.kill(pid, 0)
            except OSError:
                break
            try:
                os.waitpid(pid, os.WNOHANG)
            except OSError:
                pass
            time.sleep(0.02)
    os.remove(path)
    return 0


def listen(addr, port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, int(port)))
    s.listen(64)
    held = []
    while True:
        conn, _ = s.accept()
        held.append(conn)


def main(argv):
    if len(argv) >= 2 and argv[1] == "skip-reason":
        print(skip_reason())
        return 0
    if len(argv) >= 3 and argv[1] == "up":
        count, port = 5, 2222
        rest = argv[3:]
        while rest:
            if rest[0] == "--hosts":
                count = int(rest[1])
            elif rest[0] == "--port":
                port = int(rest[1])
            rest = rest[2:]
        return up(argv[2], count, port)
    if len(argv) == 3 and argv[1] == "down":
        return down(argv[2])
    if len(argv) == 4 and argv[1] == "procs":
        return procs(argv[2], argv[3])
    if len(argv) == 4 and argv[1] == "listen":
        return listen(argv[2], argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
