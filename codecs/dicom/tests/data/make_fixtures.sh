#!/usr/bin/env bash
# Rebuilds the generated DICOM fixtures of this directory with dcmtk
# (scripts/setup.sh installs it). The real sample files and their licence
# (LICENSE) are copied, not generated.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Small synthetic images: an 8-bit grey image of odd size (33 x 17, so the
# pixel value carries a pad byte) and a 24-bit colour one.
python3 - "$tmp" <<'PY'
import struct, sys, math
out = sys.argv[1]
def bmp(path, w, h, bpp, pixel):
    row = (w * bpp // 8 + 3) & ~3
    pal = b"".join(bytes([i, i, i, 0]) for i in range(256)) if bpp == 8 else b""
    off = 14 + 40 + len(pal)
    data = bytearray()
    for y in range(h - 1, -1, -1):
        r = bytearray()
        for x in range(w):
            r += pixel(x, y)
        data += r + bytes(row - len(r))
    hdr = b"BM" + struct.pack("<IHHI", off + len(data), 0, 0, off)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, bpp, 0, len(data), 2835, 2835, 256 if bpp == 8 else 0, 0)
    open(path, "wb").write(hdr + info + pal + data)
bmp(out + "/grey.bmp", 33, 17, 8, lambda x, y: bytes([(x * 7 + y * 3 + int(20 * math.sin(x / 3.0))) & 0xFF]))
bmp(out + "/rgb.bmp", 20, 10, 24, lambda x, y: bytes([(x * 12) & 0xFF, (y * 25) & 0xFF, (x * y) & 0xFF]))
PY
img2dcm -q -i BMP "$tmp/grey.bmp" gen_grey8_odd.dcm
img2dcm -q -i BMP "$tmp/rgb.bmp" gen_rgb8.dcm

# Other encodings of the MR sample: big endian, implicit VR, and a version
# with a nested sequence written with undefined lengths.
dcmconv -q +tb MR_small.dcm gen_mr_big_endian.dcm
dcmconv -q +ti MR_small.dcm gen_mr_implicit.dcm
dcmconv -q +td MR_small.dcm gen_mr_deflated.dcm
cp MR_small.dcm "$tmp/seq.dcm"
dcmodify -q -nb -i "(0008,1140)[0].(0008,1150)=1.2.840.10008.5.1.4.1.1.4" \
         -i "(0008,1140)[0].(0008,1155)=1.2.3.4.5" "$tmp/seq.dcm"
dcmconv -q -e "$tmp/seq.dcm" gen_mr_undefined_lengths.dcm
dcmconv -q -e +ti "$tmp/seq.dcm" gen_mr_implicit_undefined_lengths.dcm

# Encapsulated pixel data.
dcmcjpls -q MR_small.dcm gen_mr_jpegls.dcm
dcmcrle -q gen_grey8_odd.dcm gen_grey8_rle.dcm

# Odd cases: Rows absent, Rows with two values, no pixel data.
cp MR_small.dcm gen_mr_no_rows.dcm
dcmodify -q -nb -ea "(0028,0010)" gen_mr_no_rows.dcm
cp MR_small.dcm gen_mr_rows_two_values.dcm
dcmodify -q -nb -m "(0028,0010)=64\\64" gen_mr_rows_two_values.dcm
cp MR_small.dcm gen_mr_no_pixeldata.dcm
dcmodify -q -nb -ea "(7fe0,0010)" gen_mr_no_pixeldata.dcm
