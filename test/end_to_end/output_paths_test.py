"""Where the main program's output files go when their paths are links, long
names or descriptor names. A map or -o through a dangling link makes the file
the link names and keeps the link; names of 255 bytes and paths as long as the
system takes are saved; what could not be written is refused before the run
with one error line naming the key: a link into a folder that takes no new
file, a name or path longer than the system takes, a descriptor name
(/dev/fd/-1) that names no open descriptor, a save to a descriptor the program
was not started with (by any spelling of its name: //dev/fd/3, a link to
/dev/fd/3), to the read end of a pipe, to a socket or to a descriptor of no file
(an eventfd), and two outputs (the recording included) that lead to one file,
which /dev/null alone may take: the pictures of -displayPath and a textured
mesh's material and texture pages count among the outputs."""

import os
import shutil
import socket
import subprocess

import pytest

from run_results import check_map_loads

PATH_MAX = os.pathconf("/", "PC_PATH_MAX")
NAME_MAX = 255
PREVIOUS_OUTPUT = '{"previous": "run"}\n'


@pytest.fixture(scope="module")
def recording(generate):
    return generate("paths-3s", "--duration=3")


def deep_folder(base, path_length, name_length):
    """A folder under base whose path, with a file name of name_length bytes,
    is path_length bytes long."""
    folder = base
    while path_length - len(folder) - 1 > name_length:
        room = path_length - len(folder) - 1 - name_length - 1
        folder = os.path.join(folder, "d" * min(200, room))
    os.makedirs(folder, exist_ok=True)
    return folder


def through_dangling_links(tmp):
    os.mkdir(os.path.join(tmp, "real"))
    os.symlink(os.path.join(tmp, "real", "map.bin"), os.path.join(tmp, "map.bin"))
    # A relative link is read from its own folder, not from the working folder.
    os.symlink("real/outputs.jsonl", os.path.join(tmp, "outputs.jsonl"))
    return (os.path.join(tmp, "map.bin"), os.path.join(tmp, "real", "map.bin"),
            os.path.join(tmp, "outputs.jsonl"), os.path.join(tmp, "real", "outputs.jsonl"))


def longest_names(tmp):
    map_path = os.path.join(tmp, "m" * NAME_MAX)
    outputs = os.path.join(tmp, "o" * NAME_MAX)
    return map_path, map_path, outputs, outputs


def longest_paths(tmp):
    folder = deep_folder(tmp, PATH_MAX - 1, 60)
    map_path = os.path.join(folder, "m" * 60)
    outputs = os.path.join(folder, "o" * 60)
    assert len(map_path) == len(outputs) == PATH_MAX - 1
    return map_path, map_path, outputs, outputs


def through_links_longer_than_a_path(tmp):
    """Links in a deep folder whose texts, joined to that folder, are longer
    than the system takes in one path, while every step is not."""
    folder = deep_folder(tmp, 3845, len("map.bin"))
    places = []
    for name in ("map.bin", "outputs.jsonl"):
        link = os.path.join(folder, "link-" + name)
        os.symlink("./" * 150 + name, link)
        assert len(folder) + 1 + len(os.readlink(link)) >= PATH_MAX
        places += [link, os.path.join(folder, name)]
    return tuple(places)


# name: makes the places in the test's folder; returns (mapSavePath, the map file, -o, the -o file).
SAVES = {
    "dangling links": through_dangling_links,
    "file names of 255 bytes": longest_names,
    "paths of PATH_MAX - 1 bytes": longest_paths,
    "links whose joined text is longer than a path": through_links_longer_than_a_path,
}


def run(vexolan, recording, run_folder, arguments, pass_fds=()):
    return subprocess.run([vexolan, f"-i={recording}", *arguments], cwd=run_folder, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=600, pass_fds=pass_fds)


@pytest.mark.parametrize("name", list(SAVES))
def test_the_map_and_the_outputs_reach_the_file_the_path_leads_to(name, vexolan, recording, run_folder, tmp_path):
    map_path, map_file, outputs, outputs_file = SAVES[name](str(tmp_path))
    result = run(vexolan, recording, run_folder, ["-useSlam=true", f"-mapSavePath={map_path}", f"-o={outputs}"])
    assert result.returncode == 0, result.stderr
    assert "Vexolan ERROR" not in result.stderr, result.stderr
    for given, made in ((map_path, map_file), (outputs, outputs_file)):
        assert os.path.isfile(made), given
        # The link is kept, not replaced by the file.
        assert os.path.islink(given) == (given != made), given
        # No partial file is left beside the file.
        folder = os.path.dirname(made)
        assert [entry for entry in os.listdir(folder) if entry.startswith(".")] == []
    with open(outputs_file, encoding="utf-8") as file:
        assert sum(1 for line in file if '"position"' in line) > 0
    assert os.path.getsize(map_file) > 44, "the saved map holds nothing"
    check_map_loads(vexolan, recording, run_folder, map_path)


def removed_file(tmp):
    path = os.path.join(tmp, "held")
    descriptor = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    os.unlink(path)
    return descriptor


# name: opens the file a save is given as /dev/fd/N, which has no name of its own to replace it by.
HELD_FILES = {
    "removed file": removed_file,
    "memory file": lambda tmp: os.memfd_create("vexmap"),
}


@pytest.mark.parametrize("key", ["mapSavePath", "keyFrameOutputPath"])
@pytest.mark.parametrize("held", list(HELD_FILES))
def test_a_save_given_as_a_descriptor_fills_the_file_it_holds(held, key, vexolan, recording, run_folder, tmp_path):
    tmp = str(tmp_path)
    descriptor = HELD_FILES[held](tmp)
    try:
        os.write(descriptor, b"an earlier, longer content that the save replaces whole\n" * 4)
        root_before = set(os.listdir("/"))
        result = subprocess.run([vexolan, f"-i={recording}", "-useSlam=true", f"-{key}=/dev/fd/{descriptor}"],
                                cwd=run_folder, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=600, pass_fds=(descriptor,))
        assert result.returncode == 0, result.stderr
        assert "Vexolan ERROR" not in result.stderr, result.stderr
        os.lseek(descriptor, 0, os.SEEK_SET)
        content = b"".join(iter(lambda: os.read(descriptor, 1 << 20), b""))
    finally:
        os.close(descriptor)
    # No file was made from the link's text, beside the removed file or anywhere else.
    assert os.listdir(tmp) == []
    assert set(os.listdir("/")) == root_before
    assert b"an earlier" not in content
    if key == "keyFrameOutputPath":
        assert content.count(b"\n") > 0 and content.endswith(b"\n"), content[-200:]
        return
    assert len(content) > 44, "the saved map holds nothing"
    copy = os.path.join(tmp, "copy.bin")
    with open(copy, "wb") as file:
        file.write(content)
    check_map_loads(vexolan, recording, run_folder, copy)


def lock(folder):
    """Makes the folder refuse new files, for root too; the reason the check
    gives, or None where no folder can be made to."""
    if os.geteuid() != 0:
        os.chmod(folder, 0o555)
        return f"the folder {folder} is not writable (Permission denied)"
    if shutil.which("chattr") is None or subprocess.run(["chattr", "+i", folder], capture_output=True).returncode:
        return None
    # The system's access check already says so for an immutable folder.
    return f"the folder {folder} is not writable (Operation not permitted)"


def unlock(folder):
    if os.geteuid() != 0:
        os.chmod(folder, 0o755)
    else:
        subprocess.run(["chattr", "-i", folder], capture_output=True)


# name: (arguments, the error line after "Vexolan ERROR: ", whether it needs a locked folder), with {tmp},
# {locked}, {lock} (why the locked folder takes no file), {long} (a name of 256 bytes), {longest} (a path
# of PATH_MAX bytes) and {given} (the descriptor GIVEN_DESCRIPTORS opens for the case) filled in. Links:
# {tmp}/map.bin to the earlier map {locked}/map.bin, {tmp}/frames.jsonl and {tmp}/new.jsonl dangling into
# {locked}, and {tmp}/hard.jsonl a hard link of the earlier -o file {tmp}/outputs.jsonl, which is the -o of
# arguments without one.
REFUSALS = {
    "map through a link into a folder that takes no new file": (
        ["-useSlam=true", "-mapSavePath={tmp}/map.bin"],
        "mapSavePath: cannot write {tmp}/map.bin: it leads to {locked}/map.bin, and {lock}", True),
    "key frames through a dangling link into a folder that takes no new file": (
        ["-useSlam=true", "-keyFrameOutputPath={tmp}/frames.jsonl"],
        "keyFrameOutputPath: cannot write {tmp}/frames.jsonl: it leads to {locked}/frames.jsonl, and {lock}", True),
    "-o through a dangling link into a folder that takes no new file": (
        ["-o={tmp}/new.jsonl"],
        "-o: cannot write {tmp}/new.jsonl: it leads to {locked}/new.jsonl, and {lock}", True),
    "map name longer than 255 bytes": (
        ["-useSlam=true", "-mapSavePath={tmp}/{long}"],
        "mapSavePath: cannot write {tmp}/{long}: its file name is 256 bytes long, and the folder takes at most 255",
        False),
    "-o path longer than the system takes": (
        ["-o={longest}"],
        "-o: cannot write {longest}: the path is %d bytes long, and the system takes at most %d"
        % (PATH_MAX, PATH_MAX - 1), False),
    "-o=/dev/fd/-1": (
        ["-o=/dev/fd/-1"], "-o: cannot write descriptor -1 (/dev/fd/-1): it is not open for writing", False),
    "-o=/dev/fd/2147483648": (
        ["-o=/dev/fd/2147483648"],
        "-o: cannot write descriptor 2147483648 (/dev/fd/2147483648): it is not open for writing", False),
    "textured mesh given as a descriptor name": (
        ["-useSlam=true", "-meshEnabled=true", "-meshTextures=true", "-meshOutputPath=/dev/fd/2"],
        "meshOutputPath: cannot write /dev/fd/2: a textured mesh's material and texture pages go beside it, and a "
        "descriptor's name has no folder for them", False),
    "-o=/proc/self/fd/x": (
        ["-o=/proc/self/fd/x"], "-o: cannot write descriptor x (/proc/self/fd/x): it is not open for writing",
        False),
    "map and -o into one file by one name": (
        ["-useSlam=true", "-mapSavePath={tmp}/outputs.jsonl"],
        "mapSavePath: cannot write {tmp}/outputs.jsonl: -o writes that file too", False),
    "map and -o into one file through a dangling link": (
        ["-useSlam=true", "-mapSavePath={locked}/new.jsonl", "-o={tmp}/new.jsonl"],
        "mapSavePath: cannot write {locked}/new.jsonl: -o writes that file too, as {tmp}/new.jsonl", False),
    "map and -o into one pipe": (
        ["-useSlam=true", "-mapSavePath=/dev/stdout", "-o=-"],
        "mapSavePath: cannot write /dev/stdout: -o writes that file too", False),
    "map and key frames into one file by one name": (
        ["-useSlam=true", "-mapSavePath={tmp}/map.bin", "-keyFrameOutputPath={tmp}/map.bin"],
        "mapSavePath: cannot write {tmp}/map.bin: keyFrameOutputPath writes that file too", False),
    "map and key frames into one file through a link": (
        ["-useSlam=true", "-mapSavePath={locked}/map.bin", "-keyFrameOutputPath={tmp}/map.bin"],
        "mapSavePath: cannot write {locked}/map.bin: keyFrameOutputPath writes that file too, as {tmp}/map.bin",
        False),
    "key frames and -o into one file through a hard link": (
        ["-useSlam=true", "-keyFrameOutputPath={tmp}/hard.jsonl"],
        "keyFrameOutputPath: cannot write {tmp}/hard.jsonl: -o writes that file too, as {tmp}/outputs.jsonl", False),
    "the second file of a map saved as a cloud and a map, and key frames through \"..\"": (
        ["-useSlam=true", "-mapSavePath={tmp}/room._", "-keyFrameOutputPath={locked}/../room.bin"],
        "mapSavePath: cannot write {tmp}/room.bin: keyFrameOutputPath writes that file too, as {locked}/../room.bin",
        False),
    "-o as data.jsonl of the -r folder": (
        ["-r={tmp}", "-o={tmp}/data.jsonl"],
        "-o: cannot write {tmp}/data.jsonl: the recording into {tmp} writes that file too", False),
    # Not open when the program starts, the number is soon its own data.jsonl's.
    "map to a descriptor not open": (
        ["-useSlam=true", "-mapSavePath=/dev/fd/3"], "mapSavePath: cannot write /dev/fd/3: it is not open for writing",
        False),
    "key frames to a socket": (
        ["-useSlam=true", "-keyFrameOutputPath=/proc/self/fd/{given}"],
        "keyFrameOutputPath: cannot write /proc/self/fd/{given}: it is a socket, which cannot be opened by its name",
        False),
    "map to the read end of a pipe": (
        ["-useSlam=true", "-mapSavePath=/dev/fd/{given}"],
        "mapSavePath: cannot write /dev/fd/{given}: it is not open for writing", False),
    "map to an eventfd": (
        ["-useSlam=true", "-mapSavePath=/dev/fd/{given}"],
        "mapSavePath: cannot write /dev/fd/{given}: it holds anon_inode:[eventfd], which is not a file, a pipe or a "
        "device", False),
    "-o to an eventfd": (
        ["-o=/proc/self/fd/{given}"],
        "-o: cannot write descriptor {given} (/proc/self/fd/{given}): it holds anon_inode:[eventfd], which is not a "
        "file, a pipe or a device", False),
    "-o=//dev/fd/x": (
        ["-o=//dev/fd/x"], "-o: cannot write descriptor x (//dev/fd/x): it is not open for writing", False),
    # The system reads no leading zero: this is no name of descriptor 1.
    "-o=/dev/fd/01": (
        ["-o=/dev/fd/01"], "-o: cannot write descriptor 01 (/dev/fd/01): it is not open for writing", False),
    "textured mesh given as /dev/stderr": (
        ["-useSlam=true", "-meshEnabled=true", "-meshTextures=true", "-meshOutputPath=/dev/stderr"],
        "meshOutputPath: cannot write /dev/stderr: a textured mesh's material and texture pages go beside it, and a "
        "descriptor's name has no folder for them", False),
    "-o as a -displayPath picture": (
        ["-displayPath={tmp}", "-o={tmp}/video.png"],
        "-o: cannot write {tmp}/video.png: -displayPath writes that file too", False),
    "key frames as the -displayPath pose picture": (
        ["-useSlam=true", "-displayPath={tmp}", "-p=true", "-keyFrameOutputPath={tmp}/pose.png"],
        "keyFrameOutputPath: cannot write {tmp}/pose.png: -displayPath writes that file too", False),
    "-o as a textured mesh's material": (
        ["-useSlam=true", "-meshEnabled=true", "-meshTextures=true", "-meshOutputPath={tmp}/m.obj", "-o={tmp}/m.mtl"],
        "meshOutputPath: cannot write {tmp}/m.mtl: -o writes that file too", False),
    "key frames as a textured mesh's texture page": (
        ["-useSlam=true", "-meshEnabled=true", "-meshTextures=true", "-meshOutputPath={tmp}/m.obj",
         "-keyFrameOutputPath={tmp}/m_1.png"],
        "keyFrameOutputPath: cannot write {tmp}/m_1.png: meshOutputPath writes that file too", False),
}

# Other spellings of /dev/fd/3, which the system follows to the same entry; {tmp}/to-fd-3 is a link to it.
DESCRIPTOR_SPELLINGS = ["//dev/fd/3", "/dev/fd//3", "/dev/./fd/3", "/proc/thread-self/fd/3", "/proc/self/fd/./3",
                        "{tmp}/to-fd-3"]
for spelling in DESCRIPTOR_SPELLINGS:
    REFUSALS[f"map to a descriptor not open, as {spelling}"] = (
        ["-useSlam=true", f"-mapSavePath={spelling}"],
        f"mapSavePath: cannot write {spelling}: it is not open for writing", False)

# name: opens the descriptors of a case in REFUSALS; the first is passed to the program, all are closed after.
GIVEN_DESCRIPTORS = {
    "key frames to a socket": lambda: [end.detach() for end in socket.socketpair()],
    "map to the read end of a pipe": lambda: list(os.pipe()),
    "map to an eventfd": lambda: [os.eventfd(0)],
    "-o to an eventfd": lambda: [os.eventfd(0)],
}


@pytest.mark.parametrize("name", list(REFUSALS))
def test_what_could_not_be_written_is_refused_before_the_run(name, vexolan, recording, run_folder, tmp_path):
    arguments, message, needs_lock = REFUSALS[name]
    tmp = str(tmp_path)
    locked = os.path.join(tmp, "locked")
    os.mkdir(locked)
    earlier_map = os.path.join(locked, "map.bin")
    with open(earlier_map, "w", encoding="utf-8") as file:
        file.write("the earlier map\n")
    os.symlink(earlier_map, os.path.join(tmp, "map.bin"))
    for name_in_locked in ("frames.jsonl", "new.jsonl"):
        os.symlink(os.path.join(locked, name_in_locked), os.path.join(tmp, name_in_locked))
    longest = os.path.join(deep_folder(tmp, PATH_MAX, 8), "out.json")
    places = {"tmp": tmp, "locked": locked, "long": "n" * (NAME_MAX + 1), "longest": longest}
    outputs = os.path.join(tmp, "outputs.jsonl")
    with open(outputs, "w", encoding="utf-8") as file:
        file.write(PREVIOUS_OUTPUT)
    os.link(outputs, os.path.join(tmp, "hard.jsonl"))
    os.symlink("/dev/fd/3", os.path.join(tmp, "to-fd-3"))
    if not any(argument.startswith("-o=") for argument in arguments):
        arguments = arguments + [f"-o={outputs}"]
    places["lock"] = lock(locked) if needs_lock else ""
    given = GIVEN_DESCRIPTORS.get(name, list)()
    places["given"] = given[0] if given else None
    try:
        if places["lock"] is None:
            pytest.skip("no folder here can be made to refuse new files")
        result = run(vexolan, recording, run_folder, [argument.format(**places) for argument in arguments],
                     pass_fds=given[:1])
    finally:
        unlock(locked)
        for descriptor in given:
            os.close(descriptor)
    errors = [line for line in result.stderr.splitlines() if line.startswith("Vexolan ERROR:")]
    assert errors == ["Vexolan ERROR: " + message.format(**places)], result.stderr
    assert result.returncode == 1, result.stderr
    # Refused before the replay: no summary, and the files there before are as they were.
    assert "Replayed" not in result.stderr, result.stderr
    with open(outputs, encoding="utf-8") as file:
        assert file.read() == PREVIOUS_OUTPUT
    with open(earlier_map, encoding="utf-8") as file:
        assert file.read() == "the earlier map\n"
    assert sorted(os.listdir(locked)) == ["map.bin"]
    # Neither pictures nor mesh files were made.
    assert [name for name in os.listdir(tmp) if name.endswith((".png", ".mtl", ".obj"))] == []


# name: arguments, with {tmp} filled in, the files they must write, and how many times the run goes.
SEPARATE_OUTPUTS = {
    "every output into /dev/null": (
        ["-useSlam=true", "-mapSavePath=/dev/null", "-keyFrameOutputPath=/dev/null", "-o=/dev/null"], [], 1),
    "distinct files, two of them in the -r folder": (
        ["-useSlam=true", "-mapSavePath={tmp}/recording/map.bin", "-keyFrameOutputPath={tmp}/frames.json",
         "-o={tmp}/recording/outputs.jsonl", "-r={tmp}/recording"],
        ["recording/map.bin", "frames.json", "recording/outputs.jsonl", "recording/data.jsonl"], 1),
    # The second run writes over the files of the first.
    "pictures beside the other outputs, twice": (
        ["-useSlam=true", "-displayPath={tmp}", "-p=true", "-mapSavePath={tmp}/map.bin",
         "-keyFrameOutputPath={tmp}/frames.json", "-o={tmp}/outputs.jsonl"],
        ["video.png", "pose.png", "map.bin", "frames.json", "outputs.jsonl"], 2),
}


@pytest.mark.parametrize("name", list(SEPARATE_OUTPUTS))
def test_outputs_into_a_device_or_into_distinct_files_are_all_written(name, vexolan, recording, run_folder,
                                                                       tmp_path):
    arguments, written, runs = SEPARATE_OUTPUTS[name]
    os.mkdir(tmp_path / "recording")
    for _ in range(runs):
        result = run(vexolan, recording, run_folder, [argument.format(tmp=tmp_path) for argument in arguments])
        assert result.returncode == 0, result.stderr
        assert "Vexolan ERROR" not in result.stderr, result.stderr
        assert "Replayed" in result.stderr, result.stderr
        for file in written:
            assert os.path.getsize(tmp_path / file) > 0, file


# How a save names the file it was given as descriptor {fd}: other spellings
# of /dev/fd/{fd}, and {tmp}/link, a link to it.
GIVEN_FILE_SPELLINGS = ["//dev/fd/{fd}", "/proc/thread-self/fd/{fd}", "/proc/self/fd/./{fd}", "{tmp}/link"]


@pytest.mark.parametrize("spelling", GIVEN_FILE_SPELLINGS)
def test_a_save_to_another_spelling_of_a_given_descriptor_fills_its_file(spelling, vexolan, recording, run_folder,
                                                                         tmp_path):
    with open(tmp_path / "m.bin", "wb") as file:
        os.symlink(f"/dev/fd/{file.fileno()}", tmp_path / "link")
        path = spelling.format(fd=file.fileno(), tmp=tmp_path)
        result = run(vexolan, recording, run_folder, ["-useSlam=true", f"-mapSavePath={path}"],
                     pass_fds=(file.fileno(),))
    assert result.returncode == 0, result.stderr
    assert "Vexolan ERROR" not in result.stderr, result.stderr
    assert os.path.getsize(tmp_path / "m.bin") > 44, "the saved map holds nothing"
    assert sorted(os.listdir(tmp_path)) == ["link", "m.bin"]
