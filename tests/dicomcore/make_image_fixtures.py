#!/usr/bin/python3
"""Builds the first-frame image fixtures into a build folder, from pydicom's real test files.

native/      uncompressed files: pydicom's own, and a few derived from them with pydicom
compressed/  lossless copies of every native file, made by DCMTK's dcmcrle, dcmcjpeg, dcmcjpls
expected/    reference renders made without our code: numpy (monochrome pipeline), dcm2pnm
             (DCMTK's renderer, same window), pydicom's own RLE, native and lossy JPEG
             decoding (the last checked against DCMTK's dcmdjpeg)

Usage: make_image_fixtures.py OUTPUT_DIR PYDICOM_DATA_DIR
"""

import copy
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pydicom
from pydicom.pixel_data_handlers import gdcm_handler
from pydicom.pixel_data_handlers.util import convert_color_space
from pydicom.uid import ExplicitVRLittleEndian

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


for sub in ("native", "compressed", "expected"):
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

(out / "stamp").write_text("ok\n")
