#!/usr/bin/env bash
# A real single-node Slurm cluster on localhost for the integration tests.
#
#   slurm-cluster.sh start             install (when missing), configure and start everything
#   slurm-cluster.sh stop              cancel leftover jobs and stop every daemon
#   slurm-cluster.sh status            print the state of each part; exit 0 up, 1 partly, 3 down
#   slurm-cluster.sh accounting-stop   stop slurmdbd only: sacct fails, the rest keeps working
#   slurm-cluster.sh accounting-start  bring slurmdbd back and wait until sacct answers
#   slurm-cluster.sh controller-stop   stop slurmctld only: jobs keep running, Slurm's commands fail
#   slurm-cluster.sh controller-start  bring slurmctld back and wait until it answers
#
# Debian 12 packages only (Slurm, MUNGE, MariaDB), run as root, no systemd needed. Every
# listener is on 127.0.0.1 (MariaDB has no TCP port at all). Progress goes to stderr, full
# logs to /var/log/slurm. Safe to call from test fixtures and CI: no stdin is read, the
# daemons keep neither the caller's standard streams nor the lock, calls are serialised by
# a lock, and every wait is bounded (SLURM_CLUSTER_WAIT seconds, default 60).
set -euo pipefail
# The cluster's daemons and tools are system programs: never run them with a test run's sanitizer runtime
# preloaded (under it, tools such as ps hang and daemons would inherit it).
unset LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS
set -E

readonly LOG_DIR=/var/log/slurm
readonly CONF_DIR=/etc/slurm
readonly SLURM_CONF=$CONF_DIR/slurm.conf
readonly DBD_CONF=$CONF_DIR/slurmdbd.conf
readonly NODE=localhost
readonly CLUSTER=localcluster
readonly LOCK_FILE=/run/slurm-cluster.lock
# Upper bound, in seconds, for each wait (a daemon coming up, the node turning idle, ...).
readonly WAIT=${SLURM_CLUSTER_WAIT:-60}
readonly PACKAGES=(munge slurmctld slurmd slurm-client slurmdbd mariadb-server)
# Start order; stop runs it backwards.
readonly DAEMONS=(munged mariadbd slurmdbd slurmctld slurmd)
declare -rA PIDFILE=(
    [munged]=/run/munge/munged.pid
    [mariadbd]=/run/mysqld/mysqld.pid
    [slurmdbd]=/run/slurmdbd.pid
    [slurmctld]=/run/slurmctld.pid
    [slurmd]=/run/slurmd.pid
)
declare -rA PORT=([slurmctld]=6817 [slurmd]=6818 [slurmdbd]=6819)
readonly MYSQL_SOCKET=/run/mysqld/mysqld.sock
# CPUs the node offers to jobs (see write_slurm_conf).
readonly NODE_CPUS=${SLURM_CLUSTER_CPUS:-32}

export DEBIAN_FRONTEND=noninteractive
# Client commands read this cluster's configuration, whatever the caller has set.
export SLURM_CONF

T0=$(date +%s.%N)
say() { printf 'slurm-cluster: %s\n' "$*" >&2; }
elapsed() { awk -v a="$T0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f s", b - a }'; }
die() {
    say "ERROR: $*"
    exit 1
}
trap 'say "ERROR: command failed (exit $?) at line $LINENO: $BASH_COMMAND"' ERR

# Last lines of the logs, for error messages.
log_tails() {
    local f
    for f in "$@"; do
        [[ -s $LOG_DIR/$f ]] || continue
        printf -- '--- last lines of %s ---\n' "$LOG_DIR/$f" >&2
        tail -n 15 "$LOG_DIR/$f" >&2
    done
}

# ---------------------------------------------------------------- processes

# True when PID is a live (not zombie) process named COMM. PID 1 here is not a normal init:
# exited daemons linger as zombies for a while and `kill -0` still succeeds on them.
pid_alive() {
    local info stat comm
    info=$(ps -o stat=,comm= -p "$1" 2>/dev/null) || return 1
    read -r stat comm <<<"$info"
    [[ $stat != Z* && $comm == "$2" ]]
}

# Prints the pid of DAEMON and succeeds when it runs (per its pid file).
running() {
    local pidfile=${PIDFILE[$1]} pid
    [[ -r $pidfile ]] || return 1
    pid=$(<"$pidfile")
    pid=${pid//[^0-9]/}
    [[ -n $pid ]] && pid_alive "$pid" "$1" || return 1
    echo "$pid"
}

port_open() { timeout 3 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds; fails after SECONDS.
wait_for() {
    local limit=$1
    shift
    local end=$((SECONDS + limit))
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.2
    done
}

# Runs a daemon that puts itself in the background, detached from the caller: no stdin,
# output to its log, and without the lock descriptor (a daemon holding it would block every
# later call, and one holding the caller's pipes would keep a test runner waiting).
launch() {
    local log=$1
    shift
    "$@" </dev/null >>"$LOG_DIR/$log" 2>&1 9>&-
}

# The same for a program that stays in the foreground: it runs in a new session of its own.
launch_bg() {
    local log=$1
    shift
    setsid -f "$@" </dev/null >>"$LOG_DIR/$log" 2>&1 9>&-
}

gone() { ! pid_alive "$1" "$2"; }

# stop_daemon NAME: SIGTERM, bounded wait, then SIGKILL.
stop_daemon() {
    local name=$1 pid
    pid=$(running "$name") || return 0
    say "stopping $name (pid $pid)"
    kill -TERM "$pid" 2>/dev/null || true
    if ! wait_for "$WAIT" gone "$pid" "$name"; then
        say "$name (pid $pid) ignored SIGTERM for ${WAIT}s, sending SIGKILL"
        kill -KILL "$pid" 2>/dev/null || true
        wait_for 10 gone "$pid" "$name" ||
            die "$name (pid $pid) does not end"
    fi
}

not_running() { ! running "$1" >/dev/null; }

# ---------------------------------------------------------------- checks

# NoInAddrAny makes slurmd and slurmdbd bind to the address the hostname resolves to. If
# that is not loopback, the daemons would listen on a real interface: refuse.
check_loopback() {
    local host addr
    host=$(hostname)
    addr=$(getent ahostsv4 "$host" | awk 'NR == 1 { print $1 }') || true
    if [[ $addr != 127.* ]]; then
        say "ERROR: hostname '$host' resolves to '${addr:-nothing}', not to a 127.x address."
        say "ERROR: the Slurm daemons bind to that address; refusing to listen outside loopback."
        say "ERROR: add '127.0.1.1 $host' (or similar) to /etc/hosts to use this script."
        exit 2
    fi
}

[[ $(id -u) == 0 ]] || die "must run as root"

take_lock() {
    exec 9>"$LOCK_FILE"
    flock -w 600 9 || die "another slurm-cluster.sh call holds $LOCK_FILE"
}

# ---------------------------------------------------------------- install and configure

package_missing() {
    local p
    for p in "${PACKAGES[@]}"; do
        [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == "install ok installed" ]] || return 0
    done
    return 1
}

POLICY_RC_MADE=
cleanup_policy() { [[ -z $POLICY_RC_MADE ]] || rm -f /usr/sbin/policy-rc.d; }

install_packages() {
    package_missing || return 0
    mkdir -p "$LOG_DIR"
    say "installing ${PACKAGES[*]} (log: $LOG_DIR/install.log)"
    # Without systemd the maintainer scripts try to start the daemons; a policy that denies
    # it keeps the install quiet. This script starts them itself.
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        POLICY_RC_MADE=1
        trap cleanup_policy EXIT
    fi
    if ! {
        apt-get update &&
            apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 \
                -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
                "${PACKAGES[@]}"
    } </dev/null >>"$LOG_DIR/install.log" 2>&1; then
        tail -n 20 "$LOG_DIR/install.log" >&2
        die "package installation failed (full log: $LOG_DIR/install.log)"
    fi
    cleanup_policy
    POLICY_RC_MADE=
    say "packages installed ($(elapsed))"
}

# write_file PATH MODE: writes stdin to PATH when the content differs; succeeds when it
# changed the file.
write_file() {
    local path=$1 mode=$2 tmp
    tmp=$(mktemp "$path.XXXXXX")
    cat >"$tmp"
    chmod "$mode" "$tmp"
    if [[ -f $path ]] && cmp -s "$tmp" "$path"; then
        rm -f "$tmp"
        chmod "$mode" "$path"
        return 1
    fi
    mv -f "$tmp" "$path"
}

# The node's memory as this machine reports it ("RealMemory=24105"), empty when slurmd cannot tell.
node_memory() {
    local out
    out=$(slurmd -C 2>/dev/null) || true
    [[ $out =~ (RealMemory=[0-9]+) ]] && echo "${BASH_REMATCH[1]}"
    return 0
}

# Writes slurm.conf; succeeds when it changed.
write_slurm_conf() {
    write_file "$SLURM_CONF" 644 <<EOF
# Single-node test cluster on localhost, written by scripts/slurm-cluster.sh on each start.
ClusterName=$CLUSTER
SlurmctldHost=$NODE(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
SlurmctldPort=${PORT[slurmctld]}
SlurmdPort=${PORT[slurmd]}
# Bind to the configured addresses (loopback) instead of all interfaces.
CommunicationParameters=NoInAddrAny,NoCtldInAddrAny
StateSaveLocation=/var/spool/slurmctld
SlurmdSpoolDir=/var/spool/slurmd
SlurmctldPidFile=${PIDFILE[slurmctld]}
SlurmdPidFile=${PIDFILE[slurmd]}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
MpiDefault=none
MailProg=/bin/true
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
# Finished jobs leave scontrol after about 10 s (plus up to a few seconds of purge
# interval); sacct keeps answering for them.
MinJobAge=10
KillWait=5
AccountingStorageType=accounting_storage/slurmdbd
AccountingStorageHost=127.0.0.1
AccountingStoragePort=${PORT[slurmdbd]}
JobCompType=jobcomp/filetxt
JobCompLoc=$LOG_DIR/jobcomp.log
SlurmctldLogFile=$LOG_DIR/slurmctld.log
SlurmdLogFile=$LOG_DIR/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
# The node offers NODE_CPUS CPUs whatever the machine has (config_overrides): Slurm starts an array's
# tasks only as CPUs free up, a few per scheduling pass, so two CPUs would run the tests' arrays of many
# short tasks at under one task a second. The tasks themselves are tiny.
SlurmdParameters=config_overrides
NodeName=$NODE NodeAddr=127.0.0.1 CPUs=$NODE_CPUS $(node_memory) State=UNKNOWN
PartitionName=debug Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
}

# The database password is made once and kept in slurmdbd.conf (mode 600).
db_password() {
    local pw=
    [[ -r $DBD_CONF ]] && pw=$(awk -F= '$1 == "StoragePass" { print $2 }' "$DBD_CONF")
    if [[ -z $pw ]]; then
        pw=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
    fi
    echo "$pw"
}

write_dbd_conf() {
    local pw=$1
    # slurmdbd refuses to start unless its configuration is readable by its owner only.
    write_file "$DBD_CONF" 600 <<EOF || true
# Accounting daemon of the localhost test cluster, written by scripts/slurm-cluster.sh.
AuthType=auth/munge
DbdHost=$NODE
DbdAddr=127.0.0.1
DbdPort=${PORT[slurmdbd]}
CommunicationParameters=NoInAddrAny,NoCtldInAddrAny
SlurmUser=root
StorageType=accounting_storage/mysql
# "localhost" means MariaDB's unix socket; MariaDB runs without networking.
StorageHost=localhost
StorageLoc=slurm_acct_db
StorageUser=slurm
StoragePass=$pw
LogFile=$LOG_DIR/slurmdbd.log
PidFile=${PIDFILE[slurmdbd]}
DebugLevel=info
EOF
}

prepare_dirs() {
    # /run is a tmpfs and nothing recreates these at boot without systemd.
    install -d -m 755 "$CONF_DIR" "$LOG_DIR" /var/spool/slurmctld /var/spool/slurmd
    install -d -o munge -g munge -m 755 /run/munge
    install -d -o mysql -g mysql -m 755 /run/mysqld
    if [[ ! -s /etc/munge/munge.key ]]; then
        say "creating /etc/munge/munge.key"
        mungekey --create --keyfile=/etc/munge/munge.key
        chown munge:munge /etc/munge/munge.key
        chmod 400 /etc/munge/munge.key
    fi
}

# ---------------------------------------------------------------- start

start_munged() {
    not_running munged || return 0
    say "starting munged"
    # --force: take over a socket left behind by a munged that was killed.
    launch munged.log runuser -u munge -- /usr/sbin/munged --force
    wait_for "$WAIT" running munged >/dev/null || {
        log_tails munged.log
        tail -n 15 /var/log/munge/munged.log >&2 2>/dev/null || true
        die "munged did not start"
    }
}

mysql_ping() { mariadb-admin --socket="$MYSQL_SOCKET" ping >/dev/null 2>&1; }

start_mariadb() {
    if running mariadbd >/dev/null; then
        mysql_ping && return 0
        wait_for "$WAIT" mysql_ping || die "MariaDB runs but does not answer"
        return 0
    fi
    say "starting MariaDB (no networking)"
    if [[ ! -d /var/lib/mysql/mysql ]]; then
        mariadb-install-db --user=mysql --datadir=/var/lib/mysql >>"$LOG_DIR/mariadbd.log" 2>&1 </dev/null
    fi
    # mariadbd writes its error log as the mysql user.
    touch "$LOG_DIR/mariadbd.log"
    chown mysql:mysql "$LOG_DIR/mariadbd.log"
    launch_bg mariadbd.log /usr/sbin/mariadbd --user=mysql --skip-networking \
        --socket="$MYSQL_SOCKET" --pid-file="${PIDFILE[mariadbd]}" \
        --log-error="$LOG_DIR/mariadbd.log"
    wait_for "$WAIT" mysql_ping || {
        log_tails mariadbd.log
        # Do not leave a half-started server behind (it runs in its own session).
        wait_for 5 running mariadbd >/dev/null && stop_daemon mariadbd
        die "MariaDB did not start within ${WAIT}s"
    }
}

setup_db_user() {
    local pw=$1
    mariadb --socket="$MYSQL_SOCKET" </dev/null -e "
        CREATE USER IF NOT EXISTS 'slurm'@'localhost' IDENTIFIED BY '$pw';
        ALTER USER 'slurm'@'localhost' IDENTIFIED BY '$pw';
        GRANT ALL ON slurm_acct_db.* TO 'slurm'@'localhost';" ||
        die "could not create the database user"
}

# start_slurm_daemon NAME COMMAND...: starts it unless running, waits for its port.
start_slurm_daemon() {
    local name=$1 port=${PORT[$1]}
    shift
    not_running "$name" || return 0
    if port_open "$port"; then
        die "port $port is in use by another program (not this cluster's $name)"
    fi
    say "starting $name"
    launch "$name.log" "$@" || {
        log_tails "$name.log"
        die "$name did not start"
    }
    wait_for "$WAIT" port_open "$port" || {
        log_tails "$name.log"
        die "$name does not listen on 127.0.0.1:$port after ${WAIT}s"
    }
}

node_state() {
    local out
    out=$(timeout 15 sinfo -h -N -n "$NODE" -o %t 2>/dev/null) || true
    echo "${out%%$'\n'*}"
}

# A node that responds (no "*") and takes work.
node_ready() {
    case $(node_state) in
        idle | mix | alloc | comp) return 0 ;;
    esac
    return 1
}

wait_node_ready() {
    local end=$((SECONDS + WAIT)) state resumed=
    while :; do
        state=$(node_state) || true
        case $state in
            idle | mix | alloc | comp) return 0 ;;
            # A node left down or drained by an earlier run is put back to work once.
            down | drain | drng | fail)
                if [[ -z $resumed ]]; then
                    say "node is '$state', resuming it"
                    timeout 15 scontrol update NodeName="$NODE" State=RESUME >/dev/null 2>&1 || true
                    resumed=1
                fi
                ;;
        esac
        if ((SECONDS >= end)); then
            log_tails slurmctld.log slurmd.log
            die "node $NODE is '${state:-unknown}', not idle, after ${WAIT}s"
        fi
        sleep 0.2
    done
}

# sacct answers once slurmdbd and MariaDB serve it.
sacct_ok() { timeout 15 sacct -n -X -j 1 -o State >/dev/null 2>&1; }

start_accounting() {
    local pw
    start_munged
    start_mariadb
    if not_running slurmdbd; then
        pw=$(db_password)
        write_dbd_conf "$pw"
        setup_db_user "$pw"
    fi
    start_slurm_daemon slurmdbd /usr/sbin/slurmdbd
    wait_for "$WAIT" sacct_ok || {
        log_tails slurmdbd.log
        die "sacct does not answer after ${WAIT}s"
    }
}

all_up() {
    local d
    for d in "${DAEMONS[@]}"; do
        running "$d" >/dev/null || return 1
    done
    node_ready
}

cmd_start() {
    check_loopback
    take_lock
    if all_up; then
        say "already running"
        return 0
    fi
    install_packages
    prepare_dirs
    if write_slurm_conf; then
        # slurmctld and slurmd must both read a new configuration.
        if running slurmctld >/dev/null || running slurmd >/dev/null; then
            say "slurm.conf changed: restarting slurmctld and slurmd"
            stop_slurm
        fi
    fi
    start_accounting
    start_slurm_daemon slurmctld /usr/sbin/slurmctld
    start_slurm_daemon slurmd /usr/sbin/slurmd -N "$NODE"
    wait_node_ready
    say "up: node $NODE $(node_state) ($(elapsed))"
}

dbd_queue_empty() {
    [[ $(timeout 15 sdiag 2>/dev/null | awk -F: '/^DBD Agent queue size/ { print $2 + 0 }') == 0 ]]
}

cmd_accounting_start() {
    check_loopback
    take_lock
    install_packages
    prepare_dirs
    start_accounting
    # Job records that slurmctld queued while slurmdbd was down reach the database a few
    # seconds later; wait for them so that sacct knows every job once this returns.
    if running slurmctld >/dev/null && ! wait_for "$WAIT" dbd_queue_empty; then
        die "slurmctld still holds unsent accounting records after ${WAIT}s"
    fi
    say "accounting up ($(elapsed))"
}

# ---------------------------------------------------------------- stop

no_jobs() { [[ -z $(timeout 15 squeue -h -o %A 2>/dev/null) ]]; }

# Cancels every job so that no job survives in the saved state into the next start.
cancel_jobs() {
    local ids
    ids=$(timeout 15 squeue -h -o %A 2>/dev/null | sort -u | tr '\n' ' ') || return 0
    [[ -n ${ids// /} ]] || return 0
    say "cancelling jobs: $ids"
    # shellcheck disable=SC2086
    timeout 15 scancel $ids 2>/dev/null || true
    wait_for 20 no_jobs ||
        say "jobs still listed after 20s; shutting down anyway"
}

stop_slurm() {
    local d pid end
    if running slurmctld >/dev/null; then
        cancel_jobs
        say "scontrol shutdown"
        # Stops slurmctld and slurmd together.
        timeout 15 scontrol shutdown >/dev/null 2>&1 || true
        end=$((SECONDS + WAIT))
        for d in slurmctld slurmd; do
            pid=$(running "$d") || continue
            while pid_alive "$pid" "$d" && ((SECONDS < end)); do sleep 0.2; done
        done
    fi
    # Whatever did not follow the shutdown request (or ran without slurmctld).
    stop_daemon slurmd
    stop_daemon slurmctld
}

cmd_stop() {
    take_lock
    local d any=
    for d in "${DAEMONS[@]}"; do
        running "$d" >/dev/null && any=1
    done
    if [[ -z $any ]]; then
        say "not running"
        return 0
    fi
    stop_slurm
    stop_daemon slurmdbd
    stop_daemon mariadbd
    stop_daemon munged
    say "stopped ($(elapsed))"
}

cmd_accounting_stop() {
    take_lock
    stop_daemon slurmdbd
    say "accounting stopped: sacct now fails; sbatch, squeue and scontrol keep working"
}

# Stops the controller alone, as an outage does: running jobs go on under slurmd, while sbatch, squeue,
# scontrol and scancel fail with "Unable to contact slurm controller". Its state is saved on the way out
# and read back by controller-start.
cmd_controller_stop() {
    take_lock
    stop_daemon slurmctld
    say "controller stopped: jobs keep running; Slurm's commands fail until controller-start"
}

controller_answers() { timeout 15 scontrol ping 2>/dev/null | grep -q 'is UP'; }

cmd_controller_start() {
    check_loopback
    take_lock
    start_slurm_daemon slurmctld /usr/sbin/slurmctld
    wait_for "$WAIT" controller_answers || {
        log_tails slurmctld.log
        die "slurmctld does not answer after ${WAIT}s"
    }
    say "controller up ($(elapsed))"
}

# ---------------------------------------------------------------- status

# Prints "up", "partly up" or "down" and a line per part. Exit 0 when up (every daemon
# runs and the node takes work), 3 when nothing runs, 1 in between.
cmd_status() {
    local d pid up=0 lines=() node=unknown verdict=1
    for d in "${DAEMONS[@]}"; do
        if pid=$(running "$d"); then
            lines+=("$d: running (pid $pid)")
            up=$((up + 1))
        else
            lines+=("$d: stopped")
        fi
    done
    if running slurmctld >/dev/null; then
        node=$(node_state)
    fi
    if ((up == ${#DAEMONS[@]})) && [[ $node =~ ^(idle|mix|alloc|comp)$ ]]; then
        echo "up"
        verdict=0
    elif ((up == 0)); then
        echo "down"
        verdict=3
    else
        echo "partly up"
    fi
    printf '  %s\n' "${lines[@]}"
    echo "  node $NODE: ${node:-unknown}"
    exit $verdict
}

usage() {
    sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 64
}

case ${1:-} in
    start) cmd_start ;;
    stop) cmd_stop ;;
    status) cmd_status ;;
    accounting-stop) cmd_accounting_stop ;;
    accounting-start) cmd_accounting_start ;;
    controller-stop) cmd_controller_stop ;;
    controller-start) cmd_controller_start ;;
    *) usage ;;
esac
