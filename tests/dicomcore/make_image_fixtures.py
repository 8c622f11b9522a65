#!/usr/bin/python3
"""Builds the first-frame image fixtures into a build folder, from pydicom's real test files.

native/      uncompressed files: pydicom's own, and a few derived from them with pydicom
compressed/  lossless copies of every native file, made by DCMTK's dcmcrle, dcmcjpeg, dcmcjpls
jpeg2000/    native files encoded by Pillow's JPEG 2000 writer (OpenJPEG) in several layouts
expected/    reference renders made without our code: numpy (monochrome pipeline), dcm2pnm
             (DCMTK's renderer, same window), pydicom's own RLE, native and lossy JPEG
             decoding (the last checked against DCMTK's dcmdjpeg), and pydicom's JPEG 2000
             files decoded by Pillow and by GDCM's gdcmconv, which must agree

Usage: make_image_fixtures.py OUTPUT_DIR PYDICOM_DATA_DIR
"""

import copy
import io
import pathlib
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pydicom
from PIL import Image
from pydicom.encaps import encapsulate
from pydicom.pixel_data_handlers import gdcm_handler, pillow_handler
from pydicom.pixel_data_handlers.util import convert_color_space
from pydicom.uid import ExplicitVRLittleEndian, JPEG2000Lossless

# pydicom decodes the JPEG frames with Pillow (python3-pil), which is always installed. Where
# python3-gdcm is also installed, pydicom would prefer GDCM, which warns on standard error about
# the frame labelled "RGB" that holds YCbCr; without it the references also do not depend on
# which optional decoders a machine has.
pydicom.config.pixel_data_handlers = [
    h for h in pydicom.config.pixel_data_handlers if h is not gdcm_handler]

out = pathlib.Path(sys.argv[1])
test_files = pathlib.Path(sys.argv[2]) / "test_files"


def run(*args):
    subprocess.run([str(a) for a in args], check=True, stdout=subprocess.DEVNULL)


def write_pgm(path, gray):
    h, w = gray.shape
    path.write_bytes(b"P5\n%d %d\n255\n" % (w, h) + gray.astype(np.uint8).tobytes())


def write_pam(path, rgb):
    h, w, _ = rgb.shape
    rgba = np.dstack([rgb.astype(np.uint8), np.full((h, w), 255, np.uint8)])
    header = b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (w, h)
    path.write_bytes(header + rgba.tobytes())


def first_number(value, fallback):
    if value is None or value == "":
        return fallback
    return float(value[0] if isinstance(value, pydicom.multival.MultiValue) else value)


def monochrome_reference(ds, stored):
    """PS3.3 modality rescale, padding and LINEAR VOI window to 0..255, vectorised."""
    slope = first_number(ds.get("RescaleSlope"), 1.0)
    intercept = first_number(ds.get("RescaleIntercept"), 0.0)
    m = stored.astype(np.float64) * slope + intercept
    pad = np.zeros(stored.shape, bool)
    if "PixelPaddingValue" in ds:
        low = high = ds.PixelPaddingValue
        if "PixelPaddingRangeLimit" in ds:
            low, high = sorted((low, ds.PixelPaddingRangeLimit))
        pad = (stored >= low) & (stored <= high)
    if "WindowCenter" in ds:
        c = first_number(ds.WindowCenter, 0.0)
        w = first_number(ds.WindowWidth, 1.0)
    else:
        lo, hi = (m[~pad].min(), m[~pad].max()) if (~pad).any() else (0.0, 0.0)
        w = hi - lo + 1
        c = lo + w / 2
    c, w = c - 0.5, w - 1
    with np.errstate(divide="ignore", invalid="ignore"):
        y = np.where(m <= c - w / 2, 0.0,
                     np.where(m > c + w / 2, 255.0, ((m - c) / (w if w else 1) + 0.5) * 255))
    y = np.floor(np.clip(y, 0, 255) + 0.5)
    if ds.PhotometricInterpretation == "MONOCHROME1":
        y = 255 - y
    y[pad] = 0
    return y.astype(np.uint8)


def save_native(ds, path, pixels, **attributes):
    ds = copy.deepcopy(ds)  # a shallow copy shares its elements with the source
    for key, value in attributes.items():
        setattr(ds, key, value)
    ds.PixelData = np.ascontiguousarray(pixels).tobytes()
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.is_little_endian, ds.is_implicit_VR = True, False
    if "NumberOfFrames" in ds:
        del ds.NumberOfFrames
    ds.save_as(path, write_like_original=False)


for sub in ("native", "compressed", "jpeg2000", "expected"):
    (out / sub).mkdir(parents=True, exist_ok=True)
native, compressed, expected = out / "native", out / "compressed", out / "expected"

# ---- Native files ------------------------------------------------------------------------------
for name, source in [("ct", "CT_small.dcm"), ("mr", "MR_small.dcm"),
                     ("mr_implicit", "MR_small_implicit.dcm"), ("rgb_odd", "SC_rgb_small_odd.dcm"),
                     ("rgb256", "SC_rgb_jpeg_dcmd.dcm")]:
    shutil.copyfile(test_files / source, native / f"{name}.dcm")

mr = pydicom.dcmread(test_files / "MR_small.dcm")
save_native(mr, native / "mono1.dcm", mr.pixel_array, PhotometricInterpretation="MONOCHROME1")

ct = pydicom.dcmread(test_files / "CT_small.dcm")
ct_pixels = ct.pixel_array.astype(np.int64)
eight_bit = ((ct_pixels - ct_pixels.min()) * 255 // (ct_pixels.max() - ct_pixels.min()))
mono8 = copy.deepcopy(ct)
for key in ("PixelPaddingValue", "RescaleSlope", "RescaleIntercept"):
    if key in mono8:
        delattr(mono8, key)
save_native(mono8, native / "mono8.dcm", eight_bit.astype(np.uint8), BitsAllocated=8,
            BitsStored=8, HighBit=7, PixelRepresentation=0)

rgb = pydicom.dcmread(test_files / "SC_rgb_rle.dcm")
rgb_pixels = rgb.pixel_array
save_native(rgb, native / "rgb100.dcm", rgb_pixels)
save_native(rgb, native / "rgb100_planar.dcm", rgb_pixels.transpose(2, 0, 1),
            PlanarConfiguration=1)
ybr_pixels = convert_color_space(rgb_pixels, "RGB", "YBR_FULL")
save_native(rgb, native / "ybr100.dcm", ybr_pixels, PhotometricInterpretation="YBR_FULL")
rgb16 = pydicom.dcmread(test_files / "SC_rgb_rle_16bit.dcm")
save_native(rgb16, native / "rgb16.dcm", rgb16.pixel_array)

# ---- Lossless compressed copies ----------------------------------------------------------------
codecs = {
    "rle": ["dcmcrle"],
    "jpeg57": ["dcmcjpeg", "+el"],
    "jpeg70": ["dcmcjpeg", "+e1"],
    "jpegls": ["dcmcjpls", "+el"],
}
for source in sorted(native.glob("*.dcm")):
    for codec, command in codecs.items():
        run(*command, source, compressed / f"{source.stem}_{codec}.dcm")

# ---- Reference renders -------------------------------------------------------------------------
for name in ("ct", "mr", "mono1", "mono8"):
    ds = pydicom.dcmread(native / f"{name}.dcm")
    write_pgm(expected / f"{name}_numpy.pgm", monochrome_reference(ds, ds.pixel_array))
    window = ["+Wi", "1"] if "WindowCenter" in ds else ["+Wm"]
    run("dcm2pnm", *window, native / f"{name}.dcm", expected / f"{name}_dcm2pnm.pgm")

# JPEG Extended, 12 bits: the frame decoded by dcmdjpeg, then the numpy pipeline.
run("dcmdjpeg", test_files / "JPGExtended.dcm", out / "jpgext_native.dcm")
ds = pydicom.dcmread(out / "jpgext_native.dcm")
write_pgm(expected / "jpgext_numpy.pgm", monochrome_reference(ds, ds.pixel_array))

# Colour: pydicom's own RLE and native decoding, 16-bit samples reduced to 8 bits.
write_pam(expected / "rgb100.pam", rgb_pixels)
write_pam(expected / "rgb_rle_2frame.pam",
          pydicom.dcmread(test_files / "SC_rgb_rle_2frame.dcm").pixel_array[0])
reduced16 = (rgb16.pixel_array.astype(np.uint32) * 255 + 32767) // 65535
write_pam(expected / "rgb16.pam", reduced16)
write_pam(expected / "ybr100.pam", convert_color_space(ybr_pixels, "YBR_FULL", "RGB"))

# Lossy JPEG colour frames as pydicom decodes them, which follows the Photometric
# Interpretation as DICOM defines it: "RGB" data stays as it is, YBR_FULL and YBR_FULL_422 are
# converted (by pydicom's own conversion). DCMTK's dcmdjpeg, whose default does the same, must
# agree, so the references stand on two decoders rather than one.
lossy = ["SC_jpeg_no_color_transform.dcm", "SC_jpeg_no_color_transform_2.dcm",
         "SC_rgb_dcmtk_+eb+cr.dcm", "SC_rgb_dcmtk_+eb+cy+n1.dcm", "SC_rgb_dcmtk_+eb+cy+n2.dcm",
         "SC_rgb_dcmtk_+eb+cy+np.dcm", "SC_rgb_dcmtk_+eb+cy+s2.dcm",
         "SC_rgb_dcmtk_+eb+cy+s4.dcm", "SC_rgb_jpeg_app14_dcmd.dcm", "SC_rgb_jpeg_dcmtk.dcm",
         "SC_rgb_jpeg_lossy_gdcm.dcm", "SC_rgb_small_odd_jpeg.dcm"]
for name in lossy:
    ds = pydicom.dcmread(test_files / name)
    decoded = ds.pixel_array
    if ds.PhotometricInterpretation in ("YBR_FULL", "YBR_FULL_422"):
        decoded = convert_color_space(decoded, ds.PhotometricInterpretation, "RGB")
    run("dcmdjpeg", test_files / name, out / "lossy_native.dcm")
    dcmtk = pydicom.dcmread(out / "lossy_native.dcm").pixel_array
    if np.abs(decoded.astype(int) - dcmtk.astype(int)).max() > 1:
        sys.exit(f"pydicom and dcmdjpeg disagree on {name}")
    write_pam(expected / (name[:-4] + ".pam"), decoded)

# ---- JPEG 2000 ---------------------------------------------------------------------------------
def stored_values(ds):
    """The stored values of native 16-bit data, taken out of each sample as BitsStored, HighBit
    and PixelRepresentation say (the sign from PixelRepresentation alone)."""
    raw = np.frombuffer(ds.PixelData, "<u2")[: ds.Rows * ds.Columns].astype(np.int64)
    bits = (raw >> (ds.HighBit - ds.BitsStored + 1)) & ((1 << ds.BitsStored) - 1)
    if ds.PixelRepresentation == 1:
        bits = np.where(bits & (1 << (ds.BitsStored - 1)), bits - (1 << ds.BitsStored), bits)
    return bits.reshape(ds.Rows, ds.Columns)


# pydicom's monochrome files, decoded by Pillow (through pydicom, which reads the sign of the
# samples from PixelRepresentation) and by gdcmconv; the two must agree on every stored value.
handlers, pydicom.config.pixel_data_handlers = pydicom.config.pixel_data_handlers, [pillow_handler]
for name in ("MR_small_jp2klossless", "JPEG2000", "693_J2KI", "J2K_pixelrep_mismatch"):
    ds = pydicom.dcmread(test_files / f"{name}.dcm")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # 693_J2KI: its codestream is wider than BitsStored
        pillow = ds.pixel_array.astype(np.int64)
    run("gdcmconv", "--raw", test_files / f"{name}.dcm", out / "j2k_native.dcm")
    gdcm = stored_values(pydicom.dcmread(out / "j2k_native.dcm"))
    if (pillow != gdcm).any():
        sys.exit(f"Pillow and gdcmconv disagree on {name}")
    write_pgm(expected / f"{name}_numpy.pgm", monochrome_reference(ds, gdcm))
pydicom.config.pixel_data_handlers = handlers


def save_jpeg2000(ds, path, image, **options):
    """A one-fragment JPEG 2000 Lossless copy of ds holding Pillow's encoding of image."""
    buffer = io.BytesIO()
    image.save(buffer, "JPEG2000", **options)
    ds = copy.deepcopy(ds)
    ds.file_meta.TransferSyntaxUID = JPEG2000Lossless
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.PixelData = encapsulate([buffer.getvalue()])
    ds["PixelData"].VR = "OB"
    ds["PixelData"].is_undefined_length = True
    ds.save_as(path, write_like_original=False)


# 8-bit data in one tile and in tiles of 32 x 32 with small precincts and code-blocks, the
# latter in a JP2 file as some encoders wrapped frames: both render as the native file.
mono8 = pydicom.dcmread(native / "mono8.dcm")
gray8 = Image.fromarray(mono8.pixel_array, "L")
save_jpeg2000(mono8, out / "jpeg2000" / "mono8.dcm", gray8, no_jp2=True, num_resolutions=3)
save_jpeg2000(mono8, out / "jpeg2000" / "mono8_tiles_jp2.dcm", gray8, tile_size=(32, 32),
              num_resolutions=4, precinct_size=(16, 16), codeblock_size=(8, 8),
              progression="RPCL")

# 16-bit unsigned data: CT_small moved to 0.. and rendered by the numpy pipeline.
ct16 = copy.deepcopy(ct)
ct16.PixelRepresentation = 0
for key in ("PixelPaddingValue", "RescaleSlope", "RescaleIntercept", "WindowCenter",
            "WindowWidth"):
    if key in ct16:
        delattr(ct16, key)
unsigned = (ct_pixels - ct_pixels.min()).astype(np.uint16)
save_jpeg2000(ct16, out / "jpeg2000" / "ct_unsigned.dcm", Image.fromarray(unsigned, "I;16"),
              no_jp2=True)
write_pgm(expected / "ct_unsigned_numpy.pgm", monochrome_reference(ct16, unsigned))

(out / "stamp").write_text("ok\n")
