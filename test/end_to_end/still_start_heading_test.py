"""A rig that stands still as real ones do: it sways by a fraction of a
millimetre, and its IMU senses a gravity a little off the configured one. Nothing
at rest tells the heading, so the estimate must turn about the vertical and tilt
no more than the truth does between its first pose and the end of the rest."""

import numpy as np
import pytest

import evaluate_trajectory
import run_recording
from run_results import accuracy_only

STILL_SECONDS = 4.0
# Degrees by which the change of heading and of tilt at rest may differ from the truth's.
TOLERANCE = 0.3


def yaw(matrix):
    return np.arctan2(matrix[1, 0], matrix[0, 0])


def about_z(angle):
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def rest_errors(estimate, truth):
    """Degrees of heading and of tilt by which the estimate's change of
    orientation over the poses at rest differs from the truth's."""
    at_rest = estimate.times <= STILL_SECONDS
    times = estimate.times[at_rest]
    assert times.size >= 2 and times[-1] - times[0] >= 2.0, "poses at rest span less than two seconds"
    estimated = evaluate_trajectory.quaternions_to_matrices(estimate.orientations[at_rest][[0, -1]])
    true = evaluate_trajectory.quaternions_to_matrices(
        evaluate_trajectory.interpolate(truth, times[[0, -1]]).orientations)
    # The estimate's world has its own heading: turn it onto the truth's at the first pose.
    align = about_z(yaw(true[0]) - yaw(estimated[0]))
    estimated = [align @ m for m in estimated]
    # World-frame change over the rest, and what the estimate's change has beyond the truth's.
    error = (estimated[1] @ estimated[0].T) @ (true[1] @ true[0].T).T
    heading = np.degrees(yaw(error))
    tilt = np.degrees(np.arccos(np.clip(error[2, 2], -1.0, 1.0)))
    return heading, tilt


# The second seed repeats the first draw's path through the program, so the
# sanitizer build runs only the first.
@pytest.mark.parametrize("seed, offset", [(1, 0.01), pytest.param(2, -0.01, marks=accuracy_only)])
def test_heading_and_tilt_hold_at_rest_with_sway_and_a_gravity_offset(
        generate, vexolan, run_folder, tmp_path, seed, offset):
    recording = generate(f"sway-{seed}", "--duration=7", f"--still-seconds={STILL_SECONDS:g}", "--tremor=0.5",
                         f"--gravity-offset={offset:g}", f"--seed={seed}")
    outputs = str(tmp_path / "outputs.jsonl")
    result = run_recording.replay(vexolan, recording, outputs, cwd=run_folder, timeout=600)
    assert result.status == 0, f"{run_recording.describe_status(result.status)}\n{result.stderr}"

    heading, tilt = rest_errors(evaluate_trajectory.read_outputs(outputs),
                                evaluate_trajectory.read_ground_truth(recording))
    assert abs(heading) <= TOLERANCE, f"the heading turned {heading:.3f} deg beyond the truth at rest"
    assert tilt <= TOLERANCE, f"the tilt changed {tilt:.3f} deg beyond the truth at rest"


# The biases of a real MEMS IMU after its factory calibration: gyroscope rad/s,
# accelerometer m/s². The filter's default prior takes the gyroscope as
# calibrated, so it does not learn this bias and the heading turns with it; the
# position must still hold.
GYRO_BIAS = "-0.002,0.022,0.077"
ACC_BIAS = "-0.02,0.07,0.03"
BIASED_STILL_SECONDS = 5.0
# Metres the estimate may wander from its first pose while the rig stands still.
REST_DRIFT_BOUND = 0.05


def assert_stays_at_rest(vexolan, run_folder, tmp_path, recording, bound):
    """Replays the recording and checks that no pose of the still seconds lies
    farther than `bound` metres from the first."""
    outputs = str(tmp_path / "outputs.jsonl")
    result = run_recording.replay(vexolan, recording, outputs, cwd=run_folder, timeout=600)
    assert result.status == 0, f"{run_recording.describe_status(result.status)}\n{result.stderr}"

    estimate = evaluate_trajectory.read_outputs(outputs)
    at_rest = estimate.times <= BIASED_STILL_SECONDS
    assert np.count_nonzero(at_rest) >= 2 and np.ptp(estimate.times[at_rest]) >= 3.0, \
        "poses at rest span less than three seconds"
    positions = estimate.positions[at_rest]
    drift = np.linalg.norm(positions - positions[0], axis=1)
    worst = int(np.argmax(drift))
    assert drift[worst] <= bound, (
        f"the rig at rest wandered {drift[worst]:.3f} m from its first pose by {estimate.times[at_rest][worst]:.2f} s")


@pytest.mark.parametrize("seed", [1, pytest.param(2, marks=accuracy_only)])
def test_a_biased_imu_at_rest_stays_where_it_started(generate, vexolan, run_folder, tmp_path, seed):
    recording = generate(f"biased-{seed}", "--duration=7", f"--still-seconds={BIASED_STILL_SECONDS:g}",
                         "--tremor=0.5", f"--gyro-bias={GYRO_BIAS}", f"--acc-bias={ACC_BIAS}", f"--seed={seed}")
    assert_stays_at_rest(vexolan, run_folder, tmp_path, recording, REST_DRIFT_BOUND)


# A gyroscope bias of the same size, but mostly across gravity, as on a rig whose
# IMU is mounted on its side. It tilts the estimate, and the tilt leaks gravity
# into the velocity, until the filter has learnt it from the zero velocity at rest;
# the heading, which that zero velocity must leave alone, must not slow that down.
ACROSS_GRAVITY_GYRO_BIAS = "0.0715,0.0215,0.03"
# Metres: what the default gyroscope-bias prior lets such a bias move the rig
# before it is learnt, with a few millimetres to spare.
ACROSS_GRAVITY_DRIFT_BOUND = 0.045


def test_a_gyroscope_bias_across_gravity_is_learnt_at_rest_before_the_rig_wanders(
        generate, vexolan, run_folder, tmp_path):
    recording = generate("across-gravity", "--duration=8", f"--still-seconds={BIASED_STILL_SECONDS:g}",
                         f"--gyro-bias={ACROSS_GRAVITY_GYRO_BIAS}", f"--acc-bias={ACC_BIAS}", "--seed=4")
    assert_stays_at_rest(vexolan, run_folder, tmp_path, recording, ACROSS_GRAVITY_DRIFT_BOUND)


# A rig whose motors shake its IMU at rest, sampled by an IMU without an
# anti-alias filter: the vibration above half the sample rate aliases into slow
# swings of the readings that dead reckoning takes for centimetres per second,
# while the rig stays within micrometres. That swing is the rest's own, and must
# not loosen the zero velocity that holds the rig, however young the rest.
VIBRATION = ("--vibration=0.5,0.03", "--vibration-band=5,1000", "--instant-imu-samples")
VIBRATION_DRIFT_BOUND = 0.02


def test_a_vibrating_imu_at_rest_stays_where_it_started(generate, vexolan, run_folder, tmp_path):
    # A draw in which the swing outgrows the first frames' own: the rest
    # speed once took it for motion and let the rig wander 6 cm.
    recording = generate("vibrating", "--duration=7", f"--still-seconds={BIASED_STILL_SECONDS:g}", *VIBRATION,
                         "--seed=8")
    assert_stays_at_rest(vexolan, run_folder, tmp_path, recording, VIBRATION_DRIFT_BOUND)
