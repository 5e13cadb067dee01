"""Reads a WAVE file of 16-bit PCM the test viewer wrote, apart from its
writer (the wave module, and the RIFF sizes checked against the file's
length), and measures the tone in it.

tone WAV: prints as JSON the file's channels, rate and frames, and for the
loud part of the sound (from a tenth of a second after the first sample above
a tenth of full scale, at most two seconds) per channel the dominant
frequency by FFT, the frequency by rising zero crossings, and the RMS level
in dB of full scale.
"""
import json
import struct
import sys
import wave

import numpy


def tone(path):
    with open(path, "rb") as f:
        raw = f.read()
    riff, size, kind = struct.unpack_from("<4sI4s", raw, 0)
    (data_size,) = struct.unpack_from("<I", raw, 40)
    result = {"riff": riff == b"RIFF" and kind == b"WAVE" and size == len(raw) - 8 and data_size == len(raw) - 44}
    with wave.open(path, "rb") as w:
        result.update(channels=w.getnchannels(), rate=w.getframerate(), width=w.getsampwidth(),
                      frames=w.getnframes())
        samples = numpy.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    channels, rate = result["channels"], result["rate"]
    samples = samples.reshape(-1, channels).astype(numpy.float64) / 32768.0
    loud = numpy.nonzero(numpy.abs(samples).max(axis=1) > 0.1)[0]
    if len(loud) == 0:
        result["loud_seconds"] = 0
        print(json.dumps(result))
        return
    start = int(loud[0] + rate // 10)
    end = min(int(loud[-1]), start + 2 * rate)
    result["loud_seconds"] = max(0, end - start) / rate
    for channel in range(channels):
        part = samples[start:end, channel]
        if len(part) < rate // 10:
            break
        spectrum = numpy.abs(numpy.fft.rfft(part * numpy.hanning(len(part))))
        peak = int(numpy.argmax(spectrum))
        # The peak between its neighbours, on a parabola.
        if 0 < peak < len(spectrum) - 1:
            a, b, c = numpy.log(spectrum[peak - 1:peak + 2] + 1e-12)
            peak += 0.5 * (a - c) / (a - 2 * b + c)
        rising = numpy.nonzero((part[:-1] < 0) & (part[1:] >= 0))[0]
        crossings = (len(rising) - 1) * rate / (rising[-1] - rising[0]) if len(rising) > 1 else 0
        rms = numpy.sqrt(numpy.mean(part * part))
        result["channel%d" % channel] = {
            "fft": peak * rate / len(part),
            "crossings": crossings,
            "dbfs": 20 * numpy.log10(rms) if rms > 0 else -200,
        }
    print(json.dumps(result))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "tone":
        tone(sys.argv[2])
    else:
        sys.exit("usage: sound_tone.py tone WAV")
