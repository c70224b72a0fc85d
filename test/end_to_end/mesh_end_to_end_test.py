"""The dense mesh end to end: a generated stereo recording replayed through the
main program with SLAM, stereo depth and the mesh on. The mesh written at the
end, moved as the run's trajectory is aligned to the ground truth, must lie on
the generated room's faces and look into the room: the layer in which the
surface closes a truncation distance behind every observed wall, facing away
from the room where nothing was seen, must not be written. The same holds for
the textured mesh of a colour copy of the recording, built without the video
display: its faces are those that the key frames' colour pictures see."""

import os
import shutil

import numpy as np
import pytest

import evaluate_trajectory
import run_recording
from settings_refusal_test import colour_copy

# The generator's room (tools/synthetic/recording_writer.cpp), world frame of the ground truth.
ROOM_LOWER = np.array([-4.0, -3.0, 0.0])
ROOM_UPPER = np.array([4.0, 3.0, 3.0])


def read_obj(path):
    """Vertices, normals, faces as (three vertex indices, normal index), and whether
    the file names a material."""
    vertices, normals, faces, materials = [], [], [], False
    with open(path, encoding="utf-8") as file:
        for line in file:
            if line.startswith("v "):
                vertices.append([float(value) for value in line.split()[1:4]])
            elif line.startswith("vn "):
                normals.append([float(value) for value in line.split()[1:4]])
            elif line.startswith("f "):
                corners = [corner.split("/") for corner in line.split()[1:4]]
                faces.append([int(corner[0]) - 1 for corner in corners] + [int(corners[0][-1]) - 1])
            elif line.startswith(("mtllib", "usemtl")):
                materials = True
    return np.array(vertices), np.array(normals), np.array(faces, dtype=int), materials


def depth_inside_room(points):
    return np.minimum(points - ROOM_LOWER, ROOM_UPPER - points).min(axis=1)


def distance_to_room_faces(points):
    outside = np.maximum(np.maximum(ROOM_LOWER - points, points - ROOM_UPPER), 0.0)
    inside = np.minimum(points - ROOM_LOWER, ROOM_UPPER - points).min(axis=1)
    return np.where(np.any(outside > 0, axis=1), np.linalg.norm(outside, axis=1), inside)


def facing_away(vertices, normals, faces):
    """For each face, whether its normal points out of the room rather than into it."""
    centres = vertices[faces[:, :3]].mean(axis=1)
    face_normals = normals[faces[:, 3]]
    return depth_inside_room(centres + 0.05 * face_normals) <= depth_inside_room(centres - 0.05 * face_normals)


@pytest.fixture(scope="module")
def room(generate):
    return generate("mesh-stereo-10s", "--duration=10")


# name: (colour pictures, extra arguments).
RUNS = {
    "plain": (False, []),
    "textured": (True, ["-meshTextures=true", "-c=false"]),
}


@pytest.mark.parametrize("name", list(RUNS))
def test_the_mesh_lies_on_the_room_faces_and_looks_into_the_room(name, room, vexolan, run_folder, tmp_path):
    colour, extra = RUNS[name]
    if colour and shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg makes the colour videos")
    recording = colour_copy(room, str(tmp_path / "colour")) if colour else room
    outputs = str(tmp_path / "outputs.jsonl")
    mesh_path = str(tmp_path / "room.obj")
    arguments = ["-useSlam=true", "-slamStereoDepth=true", "-undistortImages=true", "-meshEnabled=true",
                 f"-meshOutputPath={mesh_path}", *extra]
    result = run_recording.replay(vexolan, recording, outputs, arguments, cwd=run_folder, timeout=600)
    assert result.status == 0, f"{run_recording.describe_status(result.status)}\n{result.stderr}"
    assert os.path.exists(mesh_path), result.stderr

    vertices, normals, faces, materials = read_obj(mesh_path)
    # Only a textured mesh names its material and texture page.
    assert materials == colour
    assert os.path.exists(str(tmp_path / "room.mtl")) == colour
    assert len(vertices) > 1000 and len(faces) > 1000, (len(vertices), len(faces))
    # Every written vertex is a corner of a written face.
    assert len(np.unique(faces[:, :3])) == len(vertices)

    figures = evaluate_trajectory.evaluate(outputs, recording)
    aligned = vertices @ figures["rotation"].T + figures["translation"]
    away = float(np.mean(facing_away(aligned, normals @ figures["rotation"].T, faces)))
    distances = distance_to_room_faces(aligned)
    within = float(np.mean(distances <= 0.10))
    print(f"{name}: {len(vertices)} vertices, {len(faces)} faces, {away:.1%} of the faces looking away from the "
          f"room, {within:.1%} of the vertices within 10 cm, median {np.median(distances):.3f} m")
    assert away <= 0.05
    assert within >= 0.9
    assert np.median(distances) < 0.03
