# shellcheck shell=bash
#
# Starting and stopping the real peers the tests talk to: a private Secret Service
# (gnome-keyring), a SIP registrar/proxy (kamailio) and an X server with a system tray
# (Xvfb + trayer). Sourced by tests/support/with_peers and scripts/pbx-local.
#
# Everything listens on loopback only. Every process started here is remembered by its PID
# and stopped by that PID (nivo_stop_peers), never by name: other runs may be going on.

NIVO_REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
NIVO_KAMAILIO_TEMPLATE="$NIVO_REPO_ROOT/tests/peers/kamailio.cfg.in"

# "name pid" of every started peer, in start order.
NIVO_PEER_PIDS=()

nivo_say() { printf '[peers] %s\n' "$*" >&2; }

# Runs "$@" until it succeeds, at most $1 tenths of a second.
nivo_wait_for() {
    local tenths=$1
    shift
    local i
    for ((i = 0; i < tenths; i++)); do
        if "$@"; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

nivo_track_pid() { NIVO_PEER_PIDS+=("$1 $2"); }

nivo_pid_alive() {
    # A zombie still answers kill -0 but is no longer running.
    kill -0 "$1" 2>/dev/null || return 1
    [ "$(ps -o stat= -p "$1" 2>/dev/null | cut -c1)" != Z ]
}

# Stops one process: TERM, up to 5 s of grace, then KILL. Reaps it when it is our child.
nivo_stop_pid() {
    local name=$1 pid=$2
    [ -n "$pid" ] || return 0
    if nivo_pid_alive "$pid"; then
        kill -TERM "$pid" 2>/dev/null || true
        if ! nivo_wait_for 50 eval "! nivo_pid_alive $pid"; then
            nivo_say "$name (pid $pid) ignored TERM; killing it"
            kill -KILL "$pid" 2>/dev/null || true
            nivo_wait_for 20 eval "! nivo_pid_alive $pid" || true
        fi
    fi
    wait "$pid" 2>/dev/null || true
}

# Stops every tracked peer, last started first.
nivo_stop_peers() {
    local i entry
    for ((i = ${#NIVO_PEER_PIDS[@]} - 1; i >= 0; i--)); do
        entry=${NIVO_PEER_PIDS[i]}
        nivo_stop_pid "${entry%% *}" "${entry##* }"
    done
    NIVO_PEER_PIDS=()
}

# ---------------------------------------------------------------------------------------------
# Ports

# True when anything (any state, TCP or UDP) uses the local port.
nivo_port_in_use() {
    [ -n "$(ss -Hantu "( sport = :$1 )" 2>/dev/null)" ]
}

# Prints $1 distinct free ports below the kernel's ephemeral range, so that outgoing
# connections of the tests cannot take them between the check and kamailio's bind.
nivo_pick_free_ports() {
    local want=$1 picked=() port p dup
    local low=20000 high=32000
    while ((${#picked[@]} < want)); do
        port=$((low + (RANDOM * 32768 + RANDOM) % (high - low)))
        dup=0
        for p in "${picked[@]}"; do
            [ "$p" = "$port" ] && dup=1
        done
        if ((dup == 0)) && ! nivo_port_in_use "$port"; then
            picked+=("$port")
        fi
    done
    echo "${picked[@]}"
}

# ---------------------------------------------------------------------------------------------
# TLS certificate

# Self-signed certificate for 127.0.0.1/localhost, made fresh for each run.
# Writes $1/sip-cert.pem and $1/sip-key.pem.
nivo_make_cert() {
    local dir=$1
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
        -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
        -keyout "$dir/sip-key.pem" -out "$dir/sip-cert.pem" >"$dir/openssl.log" 2>&1 || {
        cat "$dir/openssl.log" >&2
        return 1
    }
    chmod 600 "$dir/sip-key.pem"
}

# ---------------------------------------------------------------------------------------------
# SIP registrar and proxy (kamailio)

# Sends an OPTIONS to the proxy itself and succeeds when it answers 200.
# nivo_sip_ping udp|tcp|tls HOST PORT
nivo_sip_ping() {
    local proto=$1 host=$2 port=$3 msgfile reply=
    local transport=${proto^^}
    msgfile=$(mktemp) || return 1
    # Written to a file first: bash's printf writes line by line, which over UDP would
    # become one datagram per header.
    printf 'OPTIONS sip:%s:%s;transport=%s SIP/2.0\r\nVia: SIP/2.0/%s %s:9;branch=z9hG4bK%s%s;rport\r\nMax-Forwards: 70\r\nFrom: <sip:probe@%s>;tag=%s\r\nTo: <sip:%s:%s>\r\nCall-ID: probe-%s-%s@%s\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n' \
        "$host" "$port" "$proto" "$transport" "$host" "$RANDOM" "$RANDOM" "$host" "$RANDOM" \
        "$host" "$port" "$$" "$RANDOM" "$host" >"$msgfile"
    case $proto in
    udp | tcp)
        # cat and head read with large buffers: one datagram out, the whole reply in.
        reply=$(
            exec 2>/dev/null
            exec {fd}<>"/dev/$proto/$host/$port" || exit 1
            cat "$msgfile" >&"$fd"
            timeout 2 head -n1 <&"$fd"
        ) || true
        ;;
    tls)
        # s_client leaves once its input ends, a second after the request.
        reply=$({
            cat "$msgfile"
            sleep 1
        } | timeout 5 openssl s_client -quiet -no_ign_eof -connect "$host:$port" 2>/dev/null |
            head -n1) || true
        ;;
    esac
    rm -f "$msgfile"
    [[ $reply == "SIP/2.0 200"* ]]
}

nivo_kamailio_ready() {
    local pid=$1 host=$2 udp=$3 tcp=$4 tls=$5
    nivo_pid_alive "$pid" || return 2
    nivo_sip_ping udp "$host" "$udp" && nivo_sip_ping tcp "$host" "$tcp" &&
        nivo_sip_ping tls "$host" "$tls"
}

# Starts kamailio in the foreground of a background job, with everything in directory $1.
# nivo_start_kamailio DIR HOST UDP_PORT TCP_PORT TLS_PORT CERT KEY
# Sets NIVO_KAMAILIO_PID and NIVO_KAMAILIO_LOG. Returns 2 when a port was taken meanwhile
# (the caller may retry with others), 1 on any other failure.
nivo_start_kamailio() {
    local dir=$1 host=$2 udp=$3 tcp=$4 tls=$5 cert=$6 key=$7
    local run="$dir/run"
    mkdir -p "$run"
    cat >"$dir/tls.cfg" <<EOF
# Server side: clients are not asked for certificates.
[server:default]
method = TLSv1.2+
verify_certificate = no
require_certificate = no
private_key = $key
certificate = $cert

# Connections the proxy opens itself go to test clients with throwaway certificates.
[client:default]
method = TLSv1.2+
verify_certificate = no
require_certificate = no
EOF
    # NIVO_KAMAILIO_PASSWORD_PREFIX gives a registrar whose accounts have other passwords
    # (prefix + user), as a second PBX would.
    sed -e "s|@HOST@|$host|g" -e "s|@UDP_PORT@|$udp|g" -e "s|@TCP_PORT@|$tcp|g" \
        -e "s|@TLS_PORT@|$tls|g" -e "s|@TLS_CONFIG@|$dir/tls.cfg|g" \
        -e "s|@PASSWORD_PREFIX@|${NIVO_KAMAILIO_PASSWORD_PREFIX:-senha}|g" \
        "$NIVO_KAMAILIO_TEMPLATE" >"$dir/kamailio.cfg"

    NIVO_KAMAILIO_LOG="$dir/kamailio.log"
    : >"$NIVO_KAMAILIO_LOG"
    # -DD: no daemon, so $! is the main process, which takes its workers down with it.
    kamailio -DD -E -f "$dir/kamailio.cfg" -P "$run/kamailio.pid" -Y "$run" -w "$dir" \
        -m 64 -M 8 </dev/null >>"$NIVO_KAMAILIO_LOG" 2>&1 &
    NIVO_KAMAILIO_PID=$!
    nivo_track_pid kamailio "$NIVO_KAMAILIO_PID"

    local i rc
    for ((i = 0; i < 50; i++)); do
        rc=0
        nivo_kamailio_ready "$NIVO_KAMAILIO_PID" "$host" "$udp" "$tcp" "$tls" || rc=$?
        if ((rc == 0)); then
            return 0
        fi
        if ((rc == 2)); then
            break
        fi
        sleep 0.2
    done
    nivo_stop_pid kamailio "$NIVO_KAMAILIO_PID"
    if grep -q "Address already in use" "$NIVO_KAMAILIO_LOG"; then
        return 2
    fi
    nivo_say "kamailio did not come up; its log:"
    tail -n 40 "$NIVO_KAMAILIO_LOG" >&2
    return 1
}

# Starts kamailio on three free ports picked now, retrying when another process grabs one
# first. Sets NIVO_SIP_HOST, NIVO_SIP_UDP_PORT, NIVO_SIP_TCP_PORT, NIVO_SIP_TLS_PORT,
# NIVO_SIP_TLS_CERT besides what nivo_start_kamailio sets.
# nivo_start_kamailio_on_free_ports DIR
nivo_start_kamailio_on_free_ports() {
    local dir=$1 attempt rc
    nivo_make_cert "$dir" || return 1
    NIVO_SIP_HOST=127.0.0.1
    NIVO_SIP_TLS_CERT="$dir/sip-cert.pem"
    for attempt in 1 2 3 4 5; do
        read -r NIVO_SIP_UDP_PORT NIVO_SIP_TCP_PORT NIVO_SIP_TLS_PORT < <(nivo_pick_free_ports 3)
        rc=0
        nivo_start_kamailio "$dir" "$NIVO_SIP_HOST" "$NIVO_SIP_UDP_PORT" "$NIVO_SIP_TCP_PORT" \
            "$NIVO_SIP_TLS_PORT" "$NIVO_SIP_TLS_CERT" "$dir/sip-key.pem" || rc=$?
        if ((rc != 2)); then
            return "$rc"
        fi
        nivo_say "a port was taken meanwhile (attempt $attempt); picking others"
        mv "$NIVO_KAMAILIO_LOG" "$NIVO_KAMAILIO_LOG.$attempt"
    done
    nivo_say "kamailio: no free ports after 5 attempts"
    return 1
}

# ---------------------------------------------------------------------------------------------
# X server with a system tray (Xvfb + trayer)

# Starts Xvfb on the first free display. Sets NIVO_XVFB_PID and NIVO_XVFB_DISPLAY (":N").
nivo_start_xvfb() {
    local dir=$1 numfile="$1/xvfb.display"
    : >"$numfile"
    # -displayfd lets the server itself pick a free display and report it once it accepts
    # clients: no race with another run choosing the same number.
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
        3>"$numfile" </dev/null >"$dir/xvfb.log" 2>&1 &
    NIVO_XVFB_PID=$!
    nivo_track_pid Xvfb "$NIVO_XVFB_PID"
    if ! nivo_wait_for 100 grep -q '^[0-9]' "$numfile"; then
        nivo_say "Xvfb did not start; its log:"
        tail -n 20 "$dir/xvfb.log" >&2
        return 1
    fi
    NIVO_XVFB_DISPLAY=":$(head -n1 "$numfile" | tr -dc 0-9)"
    if ! nivo_wait_for 50 env DISPLAY="$NIVO_XVFB_DISPLAY" xdpyinfo >/dev/null 2>&1; then
        nivo_say "Xvfb on $NIVO_XVFB_DISPLAY does not answer"
        return 1
    fi
}

# PIDs of processes named $1 whose environment has DISPLAY=$2.
nivo_pids_on_display() {
    local name=$1 display=$2 p
    for p in $(pgrep -x "$name" 2>/dev/null); do
        if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "DISPLAY=$display"; then
            echo "$p"
        fi
    done
}

# Starts trayer on display $2 and waits until its window is mapped: trayer takes the
# _NET_SYSTEM_TRAY_S0 selection before it shows the window. Sets NIVO_TRAYER_PID.
nivo_start_trayer() {
    local dir=$1 display=$2 pid
    DISPLAY="$display" trayer --edge top --align right --widthtype request --height 24 \
        --SetDockType true --expand true </dev/null >"$dir/trayer.log" 2>&1 &
    pid=$!
    if ! nivo_wait_for 100 eval \
        "[ -n \"\$(DISPLAY=$display xdotool search --onlyvisible --class trayer 2>/dev/null)\" ]"; then
        nivo_say "trayer did not show up on $display; its log:"
        tail -n 20 "$dir/trayer.log" >&2
        nivo_stop_pid trayer "$pid"
        return 1
    fi
    # Some builds fork away from the process we started; then look for it by its display.
    if ! nivo_pid_alive "$pid"; then
        pid=$(nivo_pids_on_display trayer "$display" | head -n1)
    fi
    if [ -z "$pid" ]; then
        nivo_say "trayer is up on $display but its process was not found"
        return 1
    fi
    NIVO_TRAYER_PID=$pid
    nivo_track_pid trayer "$NIVO_TRAYER_PID"
}

# ---------------------------------------------------------------------------------------------
# Secret Service (gnome-keyring) on the current session bus

nivo_secrets_on_bus() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q 'boolean true'
}

# Starts gnome-keyring-daemon (secrets only) on the session bus, its login keyring created
# and unlocked with a throwaway password, and proves that a secret can be stored, read back
# and cleared. Needs DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR. Sets NIVO_KEYRING_PID and
# exports GNOME_KEYRING_CONTROL.
nivo_start_keyring() {
    local dir=$1 probe value got
    [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || {
        nivo_say "no session bus for the keyring"
        return 1
    }
    # Foreground mode keeps the daemon our child, so its PID is known; --unlock reads the
    # password from stdin and creates the login keyring with it.
    printf 'test' | gnome-keyring-daemon --foreground --unlock --components=secrets \
        >"$dir/keyring.log" 2>&1 &
    NIVO_KEYRING_PID=$!
    nivo_track_pid gnome-keyring-daemon "$NIVO_KEYRING_PID"
    # Waiting for the bus name first: a lookup before it would have the bus activate a
    # second, locked daemon.
    if ! nivo_wait_for 100 nivo_secrets_on_bus; then
        nivo_say "gnome-keyring-daemon did not claim org.freedesktop.secrets; its log:"
        tail -n 20 "$dir/keyring.log" >&2
        return 1
    fi
    if [ -d "$XDG_RUNTIME_DIR/keyring" ]; then
        export GNOME_KEYRING_CONTROL="$XDG_RUNTIME_DIR/keyring"
    fi
    probe="probe-$$-$RANDOM"
    value="value-$RANDOM$RANDOM"
    printf '%s' "$value" | secret-tool store --label="nivo harness probe" nivo-harness "$probe" ||
        {
            nivo_say "secret-tool store failed"
            return 1
        }
    got=$(secret-tool lookup nivo-harness "$probe") || true
    secret-tool clear nivo-harness "$probe" || true
    if [ "$got" != "$value" ]; then
        nivo_say "the Secret Service gave back '$got' instead of what was stored"
        return 1
    fi
    if secret-tool lookup nivo-harness "$probe" >/dev/null 2>&1; then
        nivo_say "the Secret Service kept a cleared secret"
        return 1
    fi
}

# ---------------------------------------------------------------------------------------------
# Sound server (PulseAudio with a null sink)

# Starts a private PulseAudio whose only output is a null sink: Qt Multimedia then finds a
# default audio output and plays sounds through to their end, silently. Its default input is a
# steady 1 kHz sine, a microphone that always "speaks", so that call tests can see the level
# of what is sent (and its silence when muted). It loads no default script (no hardware, no
# D-Bus) and listens only on a socket in directory $1. Sets NIVO_PULSE_PID and
# NIVO_PULSE_SERVER ("unix:PATH", what PULSE_SERVER takes).
nivo_start_pulseaudio() {
    local dir=$1 socket="$1/pulse.sock"
    # Runs as root too, with a warning; --system=no keeps it a per-user instance.
    pulseaudio --daemonize=no --system=no --use-pid-file=no --exit-idle-time=-1 -n \
        --disable-shm=yes --realtime=no --high-priority=no --log-target=stderr \
        --load="module-null-sink sink_name=nivo_null" \
        --load="module-sine-source source_name=nivo_mic frequency=1000" \
        --load="module-rescue-streams" \
        --load="module-native-protocol-unix auth-anonymous=1 socket=$socket" \
        </dev/null >"$dir/pulseaudio.log" 2>&1 &
    NIVO_PULSE_PID=$!
    nivo_track_pid pulseaudio "$NIVO_PULSE_PID"
    NIVO_PULSE_SERVER="unix:$socket"
    if ! nivo_wait_for 100 env PULSE_SERVER="$NIVO_PULSE_SERVER" pactl info >/dev/null 2>&1; then
        nivo_say "pulseaudio did not answer on $socket; its log:"
        tail -n 20 "$dir/pulseaudio.log" >&2
        return 1
    fi
    PULSE_SERVER="$NIVO_PULSE_SERVER" pactl set-default-sink nivo_null &&
        PULSE_SERVER="$NIVO_PULSE_SERVER" pactl set-default-source nivo_mic
}
