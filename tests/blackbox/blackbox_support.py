"""What the black-box tools share: the engine driver as a child process, the CT-like files they
feed it, digests and walks of folders, and the moves of a second process.

Each tool imports it from its own folder (Python puts a script's folder first on the path). The
attackers some tools run as a second account, re-executing themselves with a bare environment,
import it too: it loads nothing but the standard library at import time (numpy and pydicom only
inside the functions that make files), so that they start fast.
"""
import ctypes
import hashlib
import json
import os
import pwd
import select
import signal
import subprocess
import sys

AT_FDCWD = -100
RENAME_EXCHANGE = 2


# ---- The engine driver --------------------------------------------------------------------------

class Driver:
    """tests/tools/engine-driver: one JSON request a line on its standard input, one answer a
    line on its standard output.

    workers: its TAGWRIGHT_WORKERS (None: as env has it). holds: its standard error is read here,
    for the line it writes each time the engine is held at a call of its file-system seam
    ({"op": "holdAt"}); without, its standard error stays the caller's. wrapper: a command it
    runs under (setpriv ...). env (default: this process's), preexec_fn: as for Popen."""

    def __init__(self, binary, workers=None, holds=False, wrapper=(), env=None, preexec_fn=None):
        env = dict(os.environ if env is None else env)
        if workers is not None:
            env["TAGWRIGHT_WORKERS"] = str(workers)
        self.proc = subprocess.Popen([*wrapper, binary], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE if holds else None, text=True,
                                     bufsize=1, env=env, preexec_fn=preexec_fn)

    @property
    def pid(self):
        return self.proc.pid

    def send_line(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def send(self, request):
        self.send_line(json.dumps(request))

    def answer(self):
        line = self.proc.stdout.readline()
        assert line, "the engine driver ended"
        return json.loads(line)

    def ask(self, request):
        self.send(request)
        return self.answer()

    def go_on(self):
        """Lets a held engine go on: the driver waits for any line."""
        self.send({})

    def next_event(self):
        """("held", done) once the engine is held, done being the calls of the seam completed by
        kind; ("answer", answer) once it has answered instead. Other lines of its standard error
        are passed on to ours."""
        while True:
            ready, _, _ = select.select([self.proc.stdout, self.proc.stderr], [], [])
            if self.proc.stderr in ready:
                line = self.proc.stderr.readline()
                assert line, "the engine driver ended"
                if line.startswith('{"done"') or line.startswith('{"held"'):
                    return "held", json.loads(line)["done"]
                sys.stderr.write(line)
            elif self.proc.stdout in ready:
                return "answer", self.answer()

    def held(self):
        """The calls completed by kind once the engine is held; None if it answered instead."""
        event, value = self.next_event()
        return value if event == "held" else None

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def close(self, timeout=None):
        """Ends its input and waits for it to end: its exit status."""
        self.proc.stdin.close()
        return self.proc.wait(timeout=timeout)


def batch_request(scan, output, rules, structure=True):
    """A batch of the scanned sources into output, refusing outputs that exist; add its "op"."""
    return {"scanId": scan["scanId"], "sources": scan["sources"], "outputDir": output,
            "preserveStructure": structure, "conflictStrategy": "error", "rules": rules}


def rule(name, tag, action, **more):
    """An enabled rule named name; more holds its value, search and the like."""
    return dict({"id": name, "enabled": True, "targetTag": tag, "action": action,
                 "missingBehavior": ""}, **more)


# ---- Test files ---------------------------------------------------------------------------------

def random_pixels(rng, rows, columns):
    """12-bit noise in 16-bit words; rng is a numpy Generator or the seed of a new one."""
    import numpy as np
    return np.random.default_rng(rng).integers(0, 4096, (rows, columns), dtype=np.uint16).tobytes()


def write_ct(path, rows, columns, pixels, patient_name, patient_id, charset=None,
             study_uid=None, series_uid=None):
    """A CT image as pydicom writes it (explicit VR little endian, 12 bits stored in 16, a new
    instance UID), its folders made as needed. charset: its Specific Character Set, if any.
    study_uid, series_uid: a UID, True for a new one, None for none."""
    from pydicom.dataset import FileDataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid

    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(path, {}, file_meta=meta, preamble=b"\0" * 128)
    if charset:
        ds.SpecificCharacterSet = charset
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.PatientName = patient_name
    ds.PatientID = patient_id
    if study_uid:
        ds.StudyInstanceUID = generate_uid() if study_uid is True else study_uid
    if series_uid:
        ds.SeriesInstanceUID = generate_uid() if series_uid is True else series_uid
    ds.Modality = "CT"
    ds.Rows, ds.Columns = rows, columns
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
    ds.PixelData = pixels
    os.makedirs(os.path.dirname(path), exist_ok=True)
    ds.save_as(path, write_like_original=False)


def write_cts(folder, count, folders, digits, image, **fields):
    """count images i, of patient "Before^i" and "Pi", at folder/sub<i % folders>/img<i>.dcm, i
    written with digits digits. image(i) gives (rows, columns, pixels); fields go to write_ct."""
    for i in range(count):
        rows, columns, pixels = image(i)
        path = os.path.join(folder, "sub%d" % (i % folders), "img%0*d.dcm" % (digits, i))
        write_ct(path, rows, columns, pixels, "Before^%d" % i, "P%d" % i, **fields)


# ---- Files on disk ------------------------------------------------------------------------------

def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def every_file(root, folder_links=False):
    """Every file below root, links to files included and never followed; with folder_links,
    the links to folders too (every entry but a folder)."""
    for folder, folders, names in os.walk(root):
        for name in names:
            yield os.path.join(folder, name)
        if folder_links:
            for name in folders:
                if os.path.islink(os.path.join(folder, name)):
                    yield os.path.join(folder, name)


def digests(root):
    """{path: digest} of every file below root."""
    return {path: digest(path) for path in every_file(root)}


def make_folder(parent, name, mode):
    """parent/name, made with mode whatever our umask: its path."""
    path = os.path.join(parent, name)
    os.makedirs(path)
    os.chmod(path, mode)
    return path


def unnamed_files(folder):
    """Whether the file system of folder gives unnamed files, as tmpfs, ext4, xfs, btrfs do."""
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_RDWR, 0o600))
        return True
    except OSError:
        return False


# ---- A second process ---------------------------------------------------------------------------

def as_user(name):
    """A preexec_fn making the child the account name, without the groups of ours."""
    entry = pwd.getpwnam(name)

    def become():
        os.setgroups([])
        os.setgid(entry.pw_gid)
        os.setuid(entry.pw_uid)

    return become


_libc = None


def exchange(a, b):
    """Exchanges the names a and b at once (renameat2 RENAME_EXCHANGE); OSError if it cannot."""
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    if _libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error), a)
