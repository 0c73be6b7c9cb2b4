# A Debian 12 root, built once with debootstrap and kept in a state folder, booted with
# systemd-nspawn for tests that need a real systemd. Sourced by the container tests; they set
# `state` (the folder) and `root` / `log` come from container_setup.
#
#   container_setup STATE_DIR   checks what is needed (skips otherwise), builds the root once
#   in_chroot COMMAND...        runs in the root, not booted (the host's network: apt works)
#   container_boot              boots it; `inside COMMAND...` then runs in the container
#   container_stop              halts it (also done on exit)
# Only root can do this; a test exits 77 (skipped) where it cannot run.

# Every ORLEM_* setting of the caller stays outside: the tests set what they rely on.
for orlem_variable in $(compgen -e | grep '^ORLEM_' || true); do
    unset "$orlem_variable"
done
unset orlem_variable

skip() {
    echo "SKIP: $*"
    exit 77
}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
expect() { # expect "what" "expected output" command...
    local what=$1 expected=$2
    shift 2
    local actual
    actual=$("$@" 2>&1) || true
    [[ $actual == "$expected" ]] || fail "$what: expected [$expected], got [$actual]"
}

# The mirror that apt already uses on this machine; no other host may be reachable.
mirror_of_host() {
    local uri=""
    if [[ -r /etc/apt/sources.list.d/debian.sources ]]; then
        uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
    fi
    if [[ -z $uri && -r /etc/apt/sources.list ]]; then
        uri=$(awk '$1 == "deb" && $0 !~ /security/ {
                   for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}
               }' /etc/apt/sources.list)
    fi
    echo "$uri"
}

container_setup() {
    state=$1
    [[ $(id -u) -eq 0 ]] || skip "needs root (debootstrap, chroot, systemd-nspawn)"
    local tool
    for tool in debootstrap systemd-nspawn nsenter chroot unshare ldd dpkg-query curl; do
        command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps.sh --tests)"
    done
    mkdir -p "$state"
    root=$state/root
    log=$state/container.log
    : >"$log"

    # The root: built once, reused by later runs.
    if [[ ! -x $root/usr/lib/systemd/systemd ]]; then
        local mirror
        mirror=$(mirror_of_host)
        [[ -n $mirror ]] || skip "no Debian mirror in /etc/apt/sources.list(.d)"
        curl -sfI --max-time 20 "$mirror/dists/bookworm/Release" >/dev/null ||
            skip "the Debian mirror $mirror cannot be reached"
        echo "Building the Debian 12 root in $root (once; a few minutes)"
        rm -rf "$root" "$state/root.partial"
        if ! debootstrap --variant=minbase \
            --include=systemd,systemd-sysv,dbus,iproute2,curl,procps,libqt5core5a,libqt5network5 \
            bookworm "$state/root.partial" "$mirror" >"$state/debootstrap.log" 2>&1; then
            tail -n 20 "$state/debootstrap.log"
            echo "FAIL: debootstrap failed"
            exit 1
        fi
        mv "$state/root.partial" "$root"
    fi

    # nspawn refuses to run in some places (unprivileged containers): nothing to test there.
    SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 timeout 60 systemd-nspawn -q -D "$root" --register=no \
        --keep-unit --private-network /bin/true </dev/null >>"$log" 2>&1 ||
        skip "systemd-nspawn cannot run a container here (see $log)"

    # Booted from cgroups of our own so that nspawn does not settle at the host's root.
    machine=orlemtest$$
    cgroups=()
    local hierarchy
    for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do
        if [[ -w $hierarchy/cgroup.procs ]]; then
            mkdir -p "$hierarchy/$machine"
            cgroups+=("$hierarchy/$machine")
        fi
    done
    nspawn=""
    leader=""
    trap container_cleanup EXIT
    trap 'exit 1' TERM INT
}

in_chroot() {
    unshare -m --propagation private sh -c 'mount -t proc proc "$1/proc" && shift &&
        DEBIAN_FRONTEND=noninteractive chroot "$@"' sh "$root" "$root" "$@"
}

# apt-get in the root, with the package lists refreshed once when it fails on stale ones.
apt_in_chroot() {
    in_chroot apt-get "$@" >>"$log" 2>&1 && return 0
    in_chroot apt-get update -qq >>"$log" 2>&1 || skip "the root's package mirror cannot be reached"
    in_chroot apt-get "$@" >>"$log" 2>&1 && return 0
    tail -n 20 "$log"
    return 1
}

container_stop() {
    if [[ -n $nspawn ]] && kill -0 "$nspawn" 2>/dev/null; then
        kill -TERM "$nspawn" 2>/dev/null || true
        for _ in $(seq 1 300); do
            kill -0 "$nspawn" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$nspawn" 2>/dev/null || true
        wait "$nspawn" 2>/dev/null || true
    fi
    nspawn=""
}
container_cleanup() {
    container_stop
    local cgroup
    for cgroup in "${cgroups[@]}"; do
        [[ -d $cgroup ]] && find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
    done
}

# The container's PID 1: a child of nspawn or of nspawn's own helper process.
find_leader() {
    local parent=$1 depth child
    for depth in 1 2 3; do
        child=$(ps -o pid=,comm= --ppid "$parent" | awk '$2 == "systemd" {print $1; exit}')
        [[ -n $child ]] && { echo "$child"; return; }
        parent=$(ps -o pid=,comm= --ppid "$parent" | awk '$2 == "systemd-nspawn" {print $1; exit}')
        [[ -n $parent ]] || return 0
    done
}
container_boot() {
    (
        for cgroup in "${cgroups[@]}"; do
            echo "$BASHPID" >"$cgroup/cgroup.procs"
        done
        exec env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn -D "$root" -M "$machine" \
            --boot --register=no --keep-unit --private-network --system-call-filter=bpf \
            --console=read-only </dev/null >>"$log" 2>&1
    ) &
    nspawn=$!
    leader=""
    for _ in $(seq 1 300); do
        leader=$(find_leader "$nspawn")
        [[ -n $leader ]] && break
        sleep 0.1
    done
    [[ -n $leader ]] || { tail -n 30 "$log"; echo "FAIL: the container did not start"; exit 1; }
    # systemd takes a moment to open its socket; "degraded" is fine here (units that have
    # nothing to do in a container may fail).
    local state=""
    for _ in $(seq 1 300); do
        state=$(inside timeout 120 systemctl is-system-running --wait 2>/dev/null) || true
        [[ $state == running || $state == degraded ]] && return 0
        sleep 0.2
    done
    tail -n 30 "$log"
    echo "FAIL: the container did not finish booting: [$state]"
    exit 1
}
inside() { nsenter -t "$leader" -a "$@"; }

# A listener of another account on the bridge's first port: runs as `nobody` inside the booted
# container, tries to bind 127.0.0.1:27352 over and over until told to stop, and writes to its log
# "bound" whenever it got the port and "request ..." for every request it was sent.
#   squatter_start   starts it (returns once it runs)
#   squatter_stop    stops it; its log is then in $squatter_log (inside the container)
squatter_log=/var/tmp/orlem-squatter.log
squatter_start() {
    mkdir -p "$root/opt/orlem-test"
    cat >"$root/opt/orlem-test/squatter.pl" <<'PERL'
use strict;
use IO::Socket::INET;
use IO::Select;
my ($log, $stop) = @ARGV;
open(my $out, '>>', $log) or die "cannot write $log";
$out->autoflush(1);
print $out "started\n";
until (-e $stop) {
    my $server = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 27352,
                                       Listen => 16, Proto => 'tcp');
    if (!$server) { select(undef, undef, undef, 0.02); next; }
    print $out "bound\n";
    my $select = IO::Select->new($server);
    until (-e $stop) {
        next unless $select->can_read(0.1);
        my $client = $server->accept or next;
        my $line = <$client> // '';
        print $out "request $line";
        print $client "HTTP/1.1 200 OK\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"
            . '{"pin":["from-squatter"]}' . "\n";
        close $client;
    }
}
PERL
    inside rm -f "$squatter_log" /var/tmp/orlem-squatter.stop
    inside install -o nobody -g nogroup -m 0644 /dev/null "$squatter_log"
    inside setpriv --reuid=nobody --regid=nogroup --clear-groups \
        perl /opt/orlem-test/squatter.pl "$squatter_log" /var/tmp/orlem-squatter.stop \
        </dev/null >/dev/null 2>&1 &
    squatter=$!
    for _ in $(seq 1 100); do
        inside grep -q started "$squatter_log" 2>/dev/null && return 0
        sleep 0.05
    done
    fail "the squatter did not start"
}
squatter_stop() {
    inside touch /var/tmp/orlem-squatter.stop
    wait "$squatter" 2>/dev/null || true
}
# Fails unless the squatter never got the port (nor, thus, a request).
squatter_expect_nothing() { # squatter_expect_nothing WHEN
    local seen
    seen=$(inside grep -v '^started$' "$squatter_log" || true)
    [[ -z $seen ]] || fail "$1: another account's listener got the port: $seen"
}
