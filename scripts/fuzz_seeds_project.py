#!/usr/bin/env python3
"""Writes the seed corpora of the project-file fuzz targets (tvp_archive,
project_json) into fuzz/corpus/. Run again after changing the formats; the
seeds are committed, so ordinary test runs replay them without this script."""
import io
import json
import pathlib
import zipfile

root = pathlib.Path(__file__).resolve().parent.parent
note = {"start_time": 1.0, "end_time": 2.5, "actual_midi": 60.2, "contour": [1.0, -3.5, 2.0],
        "forensics": {"is_analyzed": True, "tuning_probability": 0.8}}
notes = {"vocals": [note, {"start_time": 3.0, "end_time": 4.0, "isMuted": True}]}
history = json.dumps(notes, separators=(",", ":"))
project = {
    "tonvik_version": "1.5.0", "project_name": "Seed", "original_file": "seed.wav",
    "original_file_path": "/music/seed.wav", "song_duration": 48.0, "is_original_mix_available": True,
    "mixer_state": {"vocals": {"volume": 0.7, "plugin2": "Compressor", "rmsEnvelope": [0.1, 0.2]}},
    "target_stems_selection": ["vocals"], "generated_stems": ["vocals", "bass"], "all_stems_notes": notes,
    "all_stems_continuous_xray": {"vocals": [[1.0, 60.1], [1.01, 60.2]]}, "active_editable_stem": "vocals",
    "history": {"undo_stack": [history], "redo_stack": [], "undo_stack_continuous": ["{}"],
                "redo_stack_continuous": []},
    "markers": [{"id": "mk_start", "time": 0.0, "label": "Start"}, {"id": "mk_end", "time": 47.95, "label": "End"}],
    "is_dual_contour_active": True, "dual_contour_1": [[0.0, 60.0]], "dual_contour_2": [], "identical_match_regions": [],
    "dual_label_1": "A", "dual_label_2": "B", "stem_rms_data": {"vocals": [0.1, 0.2]},
}
autosave = {
    "timestamp": "2026-12-15T11:00:00.000", "task_id": "t1", "job_id": None, "project_name": "Seed",
    "original_file": "seed.wav", "original_mix_local_path": "/docs/cached_original_mix.dat", "song_duration": 48.0,
    "mixer_state": project["mixer_state"], "target_stems_selection": ["vocals"], "generated_stems": ["vocals"],
    "all_stems_notes": notes, "all_stems_continuous_xray": {"vocals": None}, "active_editable_stem": "vocals",
    "cached_stem_paths": {"vocals": "/old/docs/t1_vocals.ogg", "x": "../.."}, "zoom_x": 50.0, "zoom_y": 8.0,
    "markers": project["markers"],
}


def archive(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data, method in entries:
            z.writestr(zipfile.ZipInfo(name), data, compress_type=method)
    return out.getvalue()


text = json.dumps(project).encode()
valid = archive([("project.json", text, zipfile.ZIP_DEFLATED), ("original_audio.dat", b"RIFF" + b"\0" * 60, zipfile.ZIP_STORED),
                 ("vocals.ogg", b"OggS" + b"\1" * 60, zipfile.ZIP_STORED), ("bass.flac", b"fLaC" + b"\2" * 60, zipfile.ZIP_STORED)])
seeds = {
    "tvp_archive": {
        "valid": valid,
        "truncated": valid[: len(valid) // 2],
        "hostile_names": archive([("project.json", b"{}", zipfile.ZIP_DEFLATED), ("../up.ogg", b"x", zipfile.ZIP_STORED),
                                  ("/abs.ogg", b"x", zipfile.ZIP_STORED), ("C:drive.ogg", b"x", zipfile.ZIP_STORED),
                                  ("a/b.wav", b"x", zipfile.ZIP_STORED)]),
        "duplicate": archive([("aaaa.ogg", b"1", zipfile.ZIP_STORED), ("bbbb.ogg", b"2", zipfile.ZIP_STORED)]).replace(b"bbbb.ogg", b"aaaa.ogg"),
        "encrypted_flag": valid.replace(b"PK\x03\x04\x14\x00\x00", b"PK\x03\x04\x14\x00\x01"),
        "bomb": archive([("project.json", b" " * (2 << 20), zipfile.ZIP_DEFLATED)]),
    },
    "project_json": {
        "project": b"\0" + text,
        "autosave": b"\1" + json.dumps(autosave).encode(),
        "deep": b"\0" + b'{"history":{"undo_stack":["' + b"[" * 200 + b'"]}}',
        "wrong_kinds": b"\0" + json.dumps({"all_stems_notes": {"a": 3, "b": [1, "x", {}]}, "song_duration": "long",
                                            "markers": [3, {"time": "x"}], "history": {"undo_stack": [1, "[", "{}"]},
                                            "mixer_state": {"m": None}}).encode(),
    },
}
for target, files in seeds.items():
    folder = root / "fuzz" / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (folder / name).write_bytes(data)
    print(f"{target}: {len(files)} seeds")
