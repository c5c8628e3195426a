"""The TPM as the test application tpm-reader.efi reports it (tests/efi),
on any UEFI firmware: its PCRs, the firmware's event log and final-events
table, its measurements (parse); SHA-256 PCR arithmetic (pcr_extend,
pcr_replay); and the check that PCR 9 holds exactly the stub's measurement
of its load options (judge_load_options_measured).

The test trusts a PCR as the TPM itself reports it (TPM2_PCR_Read through
the reader): the TPM computes every extend, firmware can only ask for one,
so a value equal to the extend of a digest recomputed here from known
bytes proves that exactly those bytes, and nothing else, went into the PCR
while it was reset. The firmware's event log is its own account, not
trusted but checked: it must hold the matching event and replay to the
TPM's value.
"""
import hashlib
import re
import struct


class TpmEvent:
    """One event-log entry as tpm-reader prints it.

    where:   'log' (the event log from GetEventLog) or 'final' (the
             final-events table)
    n:       its position (1 = the first entry after the log's header)
    pcr, type, sha256 (bytes or None), size (the event data's size),
    data:    the event data (at most the first 512 bytes)
    """

    def __init__(self, where, keys):
        self.where = where
        self.n = int(keys['n'])
        self.pcr = int(keys['pcr'])
        self.type = int(keys['type'], 16)
        self.sha256 = None if keys.get('sha256', 'none') == 'none' else bytes.fromhex(keys['sha256'])
        self.size = int(keys['size'])
        self.data = bytes.fromhex(keys.get('data', ''))

    def __repr__(self):
        return (f'TpmEvent({self.where} n={self.n} pcr={self.pcr} type={self.type:#x} '
                f'sha256={self.sha256.hex() if self.sha256 else None} size={self.size})')


class TpmLog:
    """One 'log' command's output.

    keys:    its 'tpm-log' line (status, start, last, truncated,
             memory_type as numbers; algorithms as text, e.g.
             '0x4:20,0xb:32,0xc:48,0xd:64')
    events:  TpmEvent entries, the log's then the final-events table's
    final:   the 'tpm-final' line's keys (present, address, version,
             events), or None
    entries: the number of log entries walked (its 'tpm-log-end' line)
    """

    def __init__(self, keys):
        self.keys = keys
        self.events = []
        self.final = None
        self.entries = None

    @property
    def log_events(self):
        """The log's own entries (edk2 goes on appending to it after the
        first GetEventLog call)."""
        return [e for e in self.events if e.where == 'log']

    @property
    def final_events(self):
        """The final-events table's entries: what was logged after the
        first GetEventLog call (also in the log)."""
        return [e for e in self.events if e.where == 'final']


class TpmReport:
    """tpm-reader's lines, parsed.

    present:   True (the reader found EFI_TCG2_PROTOCOL), False ('tpm-none'),
               None (no reader output)
    pcrs:      {pcr: 32-byte SHA-256 value}, the last read of each
    pcr_reads: [(pcr, value)] in order
    caps:      the 'tpm-caps' keys as numbers ({} when not asked)
    logs:      TpmLog, one a 'log' command, in order
    measures:  the 'tpm-measure' lines' keys, in order
    errors:    every reader line holding error=
    """

    def __init__(self):
        self.present = None
        self.pcrs = {}
        self.pcr_reads = []
        self.caps = {}
        self.logs = []
        self.measures = []
        self.errors = []

    @property
    def log(self):
        """The last 'log' command's TpmLog, or None."""
        return self.logs[-1] if self.logs else None


_TPM_PAIR = re.compile(r'(\w+)=(\S*)')
_PCR_LINE = re.compile(r'^pcr(\d+)-sha256=([0-9a-f]{64})$', re.M)


def _keys(line):
    return dict(_TPM_PAIR.findall(line))


def _num(text):
    return int(text, 16) if text.startswith('0x') else int(text)


def parse(console):
    """The tpm-reader lines of a console text as a TpmReport."""
    report = TpmReport()
    for line in console.splitlines():
        line = line.strip()
        m = _PCR_LINE.match(line)
        if m:
            value = bytes.fromhex(m.group(2))
            report.pcrs[int(m.group(1))] = value
            report.pcr_reads.append((int(m.group(1)), value))
            report.present = True
            continue
        kind, _, rest = line.partition(' ')
        kind = kind.rstrip(':')
        if not kind.startswith('tpm-'):
            continue
        keys = _keys(rest)
        if 'error' in keys:
            report.errors.append(line)
            continue
        if kind == 'tpm-none':
            report.present = False
            continue
        report.present = True
        if kind == 'tpm-caps':
            report.caps = {k: _num(v) for k, v in keys.items()}
        elif kind == 'tpm-log':
            report.logs.append(TpmLog({k: (v if k == 'algorithms' else _num(v))
                                       for k, v in keys.items()}))
        elif kind in ('tpm-event', 'tpm-final-event') and report.logs:
            report.logs[-1].events.append(
                TpmEvent('log' if kind == 'tpm-event' else 'final', keys))
        elif kind == 'tpm-log-end' and report.logs:
            report.logs[-1].entries = _num(keys.get('entries', '0'))
        elif kind == 'tpm-final' and report.logs:
            report.logs[-1].final = {k: _num(v) for k, v in keys.items()}
        elif kind == 'tpm-measure':
            report.measures.append({k: _num(v) for k, v in keys.items()})
    return report


def pcr_extend(value, digest):
    """The SHA-256 bank's extend: SHA-256(old value || digest)."""
    return hashlib.sha256(bytes(value) + bytes(digest)).digest()


EV_NO_ACTION = 3
EV_IPL = 0xd


def pcr_replay(events, pcr, initial=bytes(32)):
    """PCR `pcr`'s SHA-256 value after extending `initial` with the
    digests of its events, in order (EV_NO_ACTION entries extend nothing)."""
    value = initial
    for e in events:
        if e.pcr == pcr and e.sha256 is not None and e.type != EV_NO_ACTION:
            value = pcr_extend(value, e.sha256)
    return value


# The stub's tagged events: tag, then the description's size and text.
def tagged_event_data(tag, description):
    return struct.pack('<II', tag, len(description)) + description


LOAD_OPTIONS_TAG = 0x8f3b22ed
LOAD_OPTIONS_EVENT_DATA = tagged_event_data(LOAD_OPTIONS_TAG, b'LOADED_IMAGE::LoadOptions\0')
INITRD_TAG = 0x8f3b22ec
INITRD_EVENT_DATA = tagged_event_data(INITRD_TAG, b'Zorun initrd\0')
EV_EVENT_TAG = 6


def judge_load_options_measured(report, raw):
    """Problems with PCR 9 and the firmware's log (the last 'log'
    command's) against the load options' bytes `raw`, as the image
    received them: PCR 9, reset before, holds the extend of their SHA-256
    digest and nothing else, and the log holds the one tagged event for it
    and replays to the TPM's value."""
    problems = []
    digest = hashlib.sha256(raw).digest()
    want = pcr_extend(bytes(32), digest)
    if 9 not in report.pcrs or report.log is None:
        return ['the TPM reader printed no PCR 9 or no log']
    print(f'load options: {len(raw)} bytes, SHA-256 {digest.hex()}')
    print(f'PCR 9 from the TPM: {report.pcrs[9].hex()}, expected {want.hex()}')
    if report.pcrs[9] != want:
        problems.append(f'PCR 9 is {report.pcrs[9].hex()}, not the extend of the '
                        f'{len(raw)} bytes of load options ({want.hex()})')
    events = [e for e in report.log.log_events if e.pcr == 9]
    if [(e.type, e.sha256, e.data) for e in events] != \
            [(EV_EVENT_TAG, digest, LOAD_OPTIONS_EVENT_DATA)]:
        problems.append(f'the log holds {events} for PCR 9, expected one tagged event '
                        f'with data {LOAD_OPTIONS_EVENT_DATA.hex()}')
    if pcr_replay(report.log.log_events, 9) != report.pcrs[9]:
        problems.append('the log does not replay to PCR 9')
    return problems
