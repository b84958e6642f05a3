#!/usr/bin/env bash
# A second OpenSSH server of the tests' own, on 127.0.0.1 only, for the SSH remote tests.
#
#   test-sshd.sh start    install openssh-server when missing, make the test user and keys, start sshd
#   test-sshd.sh stop     stop that sshd and its connections (the user, keys and configuration stay)
#   test-sshd.sh restart  stop it and start it again on the same port (every connection drops)
#   test-sshd.sh status   print its state; exit 0 when it answers, 3 when it is down
#
# Installing Debian's package never leaves the system's own sshd running: a policy-rc.d that denies
# starting services is in place during apt-get install, and any system sshd the package started is
# stopped afterwards. The test server has its own host key, configuration, pid file and log under
# $KELTO_SSHD_DIR (default /run/kelto-sshd, root only), listens on a free port of 127.0.0.1, and lets in
# only the unprivileged user $KELTO_SSH_USER (default keltossh) with a key made for the tests. The file
# env in that folder tells the tests the port, the user, the key and the known_hosts file.
set -euo pipefail
unset LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS

readonly DIR=${KELTO_SSHD_DIR:-/run/kelto-sshd}
readonly USER_NAME=${KELTO_SSH_USER:-keltossh}
readonly LOG=$DIR/sshd.log
readonly PIDFILE=$DIR/sshd.pid
readonly WAIT=${KELTO_SSHD_WAIT:-30}
export DEBIAN_FRONTEND=noninteractive

say() { printf 'test-sshd: %s\n' "$*" >&2; }
die() {
    say "ERROR: $*"
    exit 1
}
[[ $(id -u) == 0 ]] || die "must run as root"

pid_of() {
    local pid
    [[ -r $PIDFILE ]] || return 1
    pid=$(<"$PIDFILE")
    pid=${pid//[^0-9]/}
    [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 1
    [[ $(ps -o comm= -p "$pid" 2>/dev/null) == sshd ]] || return 1
    echo "$pid"
}

port_open() { timeout 3 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

# Any sshd started by the package's maintainer scripts (not ours: ours has its own pid file).
stop_system_sshd() {
    local pid
    for pid in $(pgrep -x sshd 2>/dev/null || true); do
        [[ $pid == "$(pid_of 2>/dev/null || true)" ]] && continue
        if ! tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$DIR/sshd_config"; then
            say "stopping a system sshd (pid $pid) that the package started"
            kill -TERM "$pid" 2>/dev/null || true
        fi
    done
}

install_package() {
    [[ $(dpkg-query -W -f='${Status}' openssh-server 2>/dev/null) == "install ok installed" ]] && return 0
    local made=
    say "installing openssh-server"
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        made=1
    fi
    local ok=1
    { apt-get update && apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 \
        -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold openssh-server; } \
        </dev/null >"$DIR/install.log" 2>&1 || ok=
    [[ -z $made ]] || rm -f /usr/sbin/policy-rc.d
    stop_system_sshd
    if [[ -z $ok ]]; then
        tail -n 20 "$DIR/install.log" >&2
        die "installing openssh-server failed (log: $DIR/install.log)"
    fi
}

make_user() {
    if ! id "$USER_NAME" >/dev/null 2>&1; then
        say "creating the unprivileged user $USER_NAME"
        useradd --create-home --shell /bin/bash "$USER_NAME"
    fi
    # "*": no password login, but not a locked account (sshd refuses locked accounts without PAM).
    usermod -p '*' "$USER_NAME"
}

make_keys() {
    [[ -s $DIR/ssh_host_ed25519_key ]] || ssh-keygen -q -t ed25519 -N '' -C kelto-test-host -f "$DIR/ssh_host_ed25519_key"
    [[ -s $DIR/client_key ]] || ssh-keygen -q -t ed25519 -N '' -C kelto-test-client -f "$DIR/client_key"
    install -d -m 755 "$DIR/authorized_keys"
    install -m 644 "$DIR/client_key.pub" "$DIR/authorized_keys/$USER_NAME"
}

free_port() {
    local port
    for _ in $(seq 200); do
        port=$((20000 + RANDOM % 20000))
        port_open "$port" || {
            echo "$port"
            return 0
        }
    done
    die "no free port found on 127.0.0.1"
}

write_config() {
    local port=$1
    cat >"$DIR/sshd_config" <<EOF
# The tests' own sshd (scripts/test-sshd.sh): loopback only, key login of $USER_NAME only.
Port $port
ListenAddress 127.0.0.1
AddressFamily inet
HostKey $DIR/ssh_host_ed25519_key
PidFile $PIDFILE
AuthorizedKeysFile $DIR/authorized_keys/%u
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AllowUsers $USER_NAME
PermitRootLogin no
X11Forwarding no
# ProxyJump through this same server.
AllowTcpForwarding yes
# Many commands share one multiplexed connection.
MaxSessions 64
MaxStartups 64:30:128
PrintMotd no
Subsystem sftp internal-sftp
LogLevel VERBOSE
EOF
    printf '[127.0.0.1]:%s %s\n' "$port" "$(cut -d' ' -f1,2 "$DIR/ssh_host_ed25519_key.pub")" >"$DIR/known_hosts"
    cat >"$DIR/env" <<EOF
KELTO_SSHD_PORT=$port
KELTO_SSH_USER=$USER_NAME
KELTO_SSH_KEY=$DIR/client_key
KELTO_SSH_KNOWN_HOSTS=$DIR/known_hosts
EOF
}

answers() { port_open "$1" && [[ -n $(pid_of) ]]; }

cmd_start() {
    # Traversable (sshd reads authorized_keys as the user), not listable; the keys inside are root's alone.
    install -d -m 711 "$DIR"
    exec 9>"$DIR/lock"
    flock -w 120 9 || die "another test-sshd.sh call holds $DIR/lock"
    if pid_of >/dev/null && [[ -r $DIR/env ]] && port_open "$(sed -n 's/^KELTO_SSHD_PORT=//p' "$DIR/env")"; then
        say "already running"
        return 0
    fi
    install_package
    make_user
    make_keys
    install -d -m 755 /run/sshd # privilege separation folder
    local port=${1:-}
    [[ -n $port ]] || port=$(free_port)
    write_config "$port"
    /usr/sbin/sshd -t -f "$DIR/sshd_config" || die "sshd refuses its configuration"
    say "starting sshd on 127.0.0.1:$port"
    /usr/sbin/sshd -f "$DIR/sshd_config" -E "$LOG" </dev/null 9>&-
    local end=$((SECONDS + WAIT))
    until answers "$port"; do
        ((SECONDS < end)) || {
            tail -n 20 "$LOG" >&2 || true
            die "sshd does not answer on 127.0.0.1:$port"
        }
        sleep 0.1
    done
    say "up: 127.0.0.1:$port, user $USER_NAME (settings: $DIR/env)"
}

cmd_stop() {
    local pid
    pid=$(pid_of) || {
        say "not running"
        return 0
    }
    # The connections it serves too (each a child process of its own): nothing of it is left running.
    local children
    children=$(pgrep -P "$pid" 2>/dev/null || true)
    say "stopping sshd (pid $pid)${children:+ and its connections}"
    # shellcheck disable=SC2086
    [[ -z $children ]] || kill -TERM $children 2>/dev/null || true
    kill -TERM "$pid"
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

cmd_status() {
    local pid port
    if pid=$(pid_of) && [[ -r $DIR/env ]]; then
        port=$(sed -n 's/^KELTO_SSHD_PORT=//p' "$DIR/env")
        if port_open "$port"; then
            echo "up: sshd pid $pid on 127.0.0.1:$port"
            exit 0
        fi
    fi
    echo "down"
    exit 3
}

cmd_restart() {
    local port
    port=$(sed -n 's/^KELTO_SSHD_PORT=//p' "$DIR/env" 2>/dev/null || true)
    cmd_stop
    local end=$((SECONDS + WAIT))
    while [[ -n $port ]] && port_open "$port"; do
        ((SECONDS < end)) || die "port $port still taken after the stop"
        sleep 0.1
    done
    cmd_start "$port"
}

case ${1:-} in
    start) cmd_start ;;
    restart) cmd_restart ;;
    stop) cmd_stop ;;
    status) cmd_status ;;
    *)
        sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2
        exit 64
        ;;
esac
