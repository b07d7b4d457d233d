#!/usr/bin/env python3
"""Stand-in for the machine-learning environments' interpreter and runners.

Installed (copied or linked) as <bundle>/envs/<env>/bin/python, it is started
as `python <post>/<runner>.py --arg value ...` and acts as the runner that
its first argument names: it writes real audio (sine tones) and the JSON
result files the engine expects, without any model. Every call is appended
to <bundle>/calls.jsonl as {"env", "runner", "argv"}. A file
<bundle>/control/<runner>.json changes what the next calls do:
  "exit": status to end with (after writing, unless "no_output")
  "no_output": true writes nothing
  "stdout", "stderr": text printed on that stream
  "sleep": seconds to wait first
  "partial": true puts a few bytes at every output first (a writer cut off
             half-way, together with "sleep")
  "result": the JSON object to write instead of the default
  "raw_result": text to write as the result file instead of JSON
  "write_only": indices of a batch's outputs to write
  "vocals_db": mean volume in dB of the separated vocals stem (default -20)
"""
import json
import math
import os
import shutil
import struct
import sys
import time
import wave
from pathlib import Path

RATE = 8000


def tone(path, seconds, channels=1, frequency=400.0, amplitude=0.5):
    """A sine tone; one period is built and repeated, so long files are fast."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    frames = max(1, int(seconds * RATE))
    period = int(round(RATE / frequency))
    one = b"".join(
        struct.pack("<h", int(max(-1.0, min(1.0, amplitude * math.sin(2 * math.pi * i / period))) * 32767)) * channels
        for i in range(period)
    )
    data = one * (frames // period) + one[: (frames % period) * 2 * channels]
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(data)


def wav_seconds(path, default=2.0):
    try:
        with wave.open(str(path), "rb") as w:
            return w.getnframes() / float(w.getframerate())
    except Exception:
        return default


def options(argv):
    out = {}
    i = 0
    while i < len(argv):
        if argv[i].startswith("--") and i + 1 < len(argv):
            out[argv[i][2:]] = argv[i + 1]
            i += 2
        else:
            i += 1
    return out


def write_result(path, control, default):
    if "raw_result" in control:
        Path(path).write_text(control["raw_result"])
    else:
        Path(path).write_text(json.dumps(control.get("result", default)))


def write_partial(opts):
    outputs = [opts["output"]] if "output" in opts else []
    if "batch" in opts:
        outputs += [item["output"] for item in json.loads(opts["batch"])]
    for output in outputs:
        Path(output).parent.mkdir(parents=True, exist_ok=True)
        Path(output).write_bytes(b"RIFF")


def main():
    interpreter = Path(sys.argv[0])
    bundle = interpreter.parents[3]
    env = interpreter.parents[1].name
    runner = Path(sys.argv[1]).stem if len(sys.argv) > 1 else ""
    argv = sys.argv[1:]
    with open(bundle / "calls.jsonl", "a") as log:
        log.write(json.dumps({"env": env, "runner": runner, "argv": argv}) + "\n")
    control_file = bundle / "control" / (runner + ".json")
    control = json.loads(control_file.read_text()) if control_file.exists() else {}
    if control.get("partial"):
        write_partial(options(argv[1:]))
    if control.get("sleep"):
        time.sleep(float(control["sleep"]))
    opts = options(argv[1:])

    if not control.get("no_output"):
        if runner == "genre_tagging_runner":
            write_result(opts["output"], control, {"genre": "synthwave", "mood": "uplifting", "raw_tags": ["synth"],
                                                   "instrumentation": ["synth", "drums"], "confidence": 0.82})
        elif runner == "reference_analysis_runner":
            write_result(opts["output"], control, {"key": "A", "mode": "minor", "bpm": 96,
                                                   "duration": wav_seconds(opts["input"]),
                                                   "beat_pattern": "four_on_floor"})
        elif runner == "pitch_to_midi_runner":
            notes = [{"pitch": 60, "start": 0.0, "duration": 0.5, "velocity": 100, "confidence": 0.9},
                     {"pitch": 64, "start": 0.5, "duration": 0.5, "velocity": 90, "confidence": 0.8},
                     {"pitch": 67, "start": 1.0, "duration": 0.5, "velocity": 80, "confidence": 0.7}]
            write_result(opts["output"], control, {"notes": notes, "duration": 1.5})
        elif runner == "melody_similarity_runner":
            write_result(opts["output"], control, {"similarity": 0.73})
        elif runner == "stem_separation_runner":
            outdir = Path(opts["outdir"])
            stems = []
            for kind, frequency in (("drums", 100.0), ("bass", 50.0), ("vocals", 400.0), ("other", 800.0)):
                amplitude = 0.5
                if kind == "vocals":
                    amplitude = math.sqrt(2) * 10 ** (float(control.get("vocals_db", -20.0)) / 20.0)
                tone(outdir / (kind + ".wav"), 1.0, 2, frequency, amplitude)
                stems.append({"type": kind, "file_path": str(outdir / (kind + ".wav"))})
            write_result(opts["output"], control, {"stems": stems})
        elif runner in ("warp_render_runner", "realesrgan_runner", "rife_runner"):
            Path(opts["output"]).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(opts["input"], opts["output"])
        elif runner == "instrument_render_runner":
            tone(opts["output"], float(opts["duration"]), 2, 500.0)
        elif runner == "musicgen_runner" and "batch" in opts:
            only = control.get("write_only")
            for index, item in enumerate(json.loads(opts["batch"])):
                if only is None or index in only:
                    tone(item["output"], float(item["duration"]))
        elif runner in ("musicgen_runner", "music_continuation_runner"):
            tone(opts["output"], float(opts["duration"]))

    if control.get("stdout"):
        sys.stdout.write(control["stdout"])
    if control.get("stderr"):
        sys.stderr.write(control["stderr"])
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(int(control.get("exit", 0)))


if __name__ == "__main__":
    main()
