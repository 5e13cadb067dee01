"""Independent checks of what the sound channel sent.

mux PACKETS OUT: packets (u32 little-endian length, then the bytes, each an
Opus packet of 20 ms at 48,000 samples per second, stereo) into an Ogg Opus
file. tone RAW CHANNELS: reads interleaved signed 16-bit PCM and prints the
strongest frequency between 950 and 1050 Hz (5 Hz steps) and the RMS level of the first
channel in dB of full scale, as JSON. sox RAW CHANNELS: the rough frequency of
the first channel as sox's stat effect reads it.
"""
import json
import math
import struct
import subprocess
import sys


def crc32_ogg(data):
    crc = 0
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def page(packet, granule, serial, sequence, flags):
    segments = []
    length = len(packet)
    while length >= 255:
        segments.append(255)
        length -= 255
    segments.append(length)
    header = b"OggS" + struct.pack("<BBqIII", 0, flags, granule, serial, sequence, 0)
    header += bytes([len(segments)]) + bytes(segments)
    crc = crc32_ogg(header + packet)
    return header[:22] + struct.pack("<I", crc) + header[26:] + packet


def mux(packets_path, out_path):
    with open(packets_path, "rb") as f:
        data = f.read()
    packets = []
    position = 0
    while position + 4 <= len(data):
        (length,) = struct.unpack_from("<I", data, position)
        packets.append(data[position + 4:position + 4 + length])
        position += 4 + length
    serial = 0x4B54
    head = b"OpusHead" + struct.pack("<BBHIhB", 1, 2, 312, 48000, 0, 0)
    tags = b"OpusTags" + struct.pack("<I", 4) + b"test" + struct.pack("<I", 0)
    out = page(head, 0, serial, 0, 2) + page(tags, 0, serial, 1, 0)
    granule = 0
    for index, packet in enumerate(packets):
        granule += 960
        flags = 4 if index == len(packets) - 1 else 0
        out += page(packet, granule, serial, index + 2, flags)
    with open(out_path, "wb") as f:
        f.write(out)


def tone(raw_path, channels):
    with open(raw_path, "rb") as f:
        data = f.read()
    if raw_path.endswith(".wav"):
        data = data[data.find(b"data") + 8:]
    count = len(data) // 2
    samples = struct.unpack("<%dh" % count, data[:count * 2])
    left = [float(v) for v in samples[0::channels]]
    # The middle of the signal, away from its edges.
    middle = len(left) // 2
    left = left[max(0, middle - 6000): middle + 6000]
    best, best_power = 0, -1.0
    for frequency in range(950, 1051, 5):
        w = 2 * math.pi * frequency / 48000
        c = 2 * math.cos(w)
        s1 = s2 = 0.0
        for v in left:
            s1, s2 = v + c * s1 - s2, s1
        power = s1 * s1 + s2 * s2 - c * s1 * s2
        if power > best_power:
            best, best_power = frequency, power
    rms = math.sqrt(sum(v * v for v in left) / max(1, len(left)))
    print(json.dumps({"frequency": best, "dbfs": 20 * math.log10(max(rms, 1e-9) / 32768), "frames": len(left)}))


def sox_frequency(raw_path, channels):
    # sox prints its statistics on its error output.
    result = subprocess.run(["sox", "-t", "raw", "-r", "48000", "-e", "signed", "-b", "16", "-c", str(channels),
                             raw_path, "-n", "remix", "1", "stat"], capture_output=True, text=True, check=True)
    for line in result.stderr.splitlines():
        if line.startswith("Rough") and "frequency:" in line:
            print(json.dumps({"frequency": float(line.split(":")[1])}))
            return
    raise SystemExit("no frequency in: " + result.stderr)


if __name__ == "__main__":
    if sys.argv[1] == "mux":
        mux(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "sox":
        sox_frequency(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "tone":
        tone(sys.argv[2], int(sys.argv[3]))
