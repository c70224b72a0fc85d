/*
 * Turns a configuration into linked DepthAI nodes, all in the last constructor, to which the
 * shorter ones delegate. It first settles the configuration and its YAML, then creates the nodes,
 * and links cameras last, once every possible destination is known. Destinations travel as port
 * objects (the sinks and script inputs) that stay empty when a stream or node is absent, and
 * `link` skips those. Handles are copied under several names, so a call through one name acts on
 * the same Python node as the others. The caller's DepthAI pipeline is not stored, only the nodes
 * made in it.
 */
#include "wrappers/oak/src/pipeline.hpp"

#include <cstdio>

#include "wrappers/oak/python/sdk_error.hpp"
#include "wrappers/oak/src/internal_yaml.hpp"
#include "wrappers/oak/src/resolution.hpp"

namespace vexolan::daiPlugin {

namespace py = pybind11;

namespace {

// Walks attributes from the module down: {"CameraBoardSocket", "CAM_B"} yields
// depthai.CameraBoardSocket.CAM_B. A name the installed module lacks raises its Python
// AttributeError here.
py::object depthaiValue(std::initializer_list<const char *> path) {
    py::object value = py::module_::import("depthai");
    for (const char *name : path) value = value.attr(name);
    return value;
}

// Links port `from` to port `to` where both exist (an empty object is "none").
void link(const py::object &from, const py::object &to) {
    // The test is for a null handle, not Python truthiness; a Python None would count as a port.
    if (from && to) from.attr("link")(to);
}

// The direction is seen from the device: an output node has the port "input", which device nodes
// feed, and an input node has the port "out".
XLinkNode makeXLink(py::object &pipeline, bool output, const char *suffix) {
    XLinkNode handle = NodeHandle::create(pipeline.attr(output ? "createXLinkOut" : "createXLinkIn")(),
                                          output ? xlinkOutKind : xlinkInKind);
    handle.node.attr("setStreamName")(streamName(suffix));
    return handle;
}

// The port "input" of an XLinkOut that exists, else none.
py::object inputOf(const XLinkNode &handle) { return handle.created ? handle.port("input") : py::object(); }

} // namespace

// `QueueSyncImpl::openQueue` spells the same prefix itself, so a change here must be made there
// too, or the host asks for streams that do not exist.
std::string streamName(const std::string &suffix) { return "vexolan_" + suffix; }

Pipeline::Pipeline(py::object pipeline) : Pipeline(std::move(pipeline), Configuration()) {}

Pipeline::Pipeline(py::object pipeline, const Configuration &configuration)
    : Pipeline(std::move(pipeline), configuration, MapperCallback()) {}

// `created` is a plain flag that a move copies, so the handles left in `other` still say true
// while their Python objects are gone. `other` must not be used as a graph afterwards.
Pipeline::Pipeline(Pipeline &&other)
    : configuration(other.configuration), imu(std::move(other.imu)), monoLeft(std::move(other.monoLeft)),
      monoRight(std::move(other.monoRight)), monoPrimary(std::move(other.monoPrimary)),
      monoSecondary(std::move(other.monoSecondary)), color(std::move(other.color)),
      imageManip(std::move(other.imageManip)), stereo(std::move(other.stereo)),
      featureTracker(std::move(other.featureTracker)), primaryScript(std::move(other.primaryScript)),
      secondaryScript(std::move(other.secondaryScript)), xinControl(std::move(other.xinControl)),
      xoutImu(std::move(other.xoutImu)), xoutLeft(std::move(other.xoutLeft)), xoutRight(std::move(other.xoutRight)),
      xoutPrimaryScript(std::move(other.xoutPrimaryScript)),
      xoutSecondaryScript(std::move(other.xoutSecondaryScript)), xoutPrimary(std::move(other.xoutPrimary)),
      xoutSecondary(std::move(other.xoutSecondary)), xoutFeatures(std::move(other.xoutFeatures)),
      xoutDepth(std::move(other.xoutDepth)), imuToCameraLeft(other.imuToCameraLeft),
      vexolanConfigurationYAML(std::move(other.vexolanConfigurationYAML)), hooks(std::move(other.hooks)),
      onMapperOutput(std::move(other.onMapperOutput)) {}

Pipeline::Pipeline(py::object pipeline, const Configuration &config, MapperCallback mapperCallback)
    : configuration(config), onMapperOutput(std::move(mapperCallback)) {
    Configuration &c = configuration;
    // Done before the YAML is built, so that the engine's settings and the device scripts agree on
    // SLAM. `c` refers to the member, so callers see the changed value as well.
    if (onMapperOutput || !c.aprilTagPath.empty()) c.useSlam = true;

    // Depth requires `useStereo`, which already asks for rectified images, so only
    // `forceUnrectified` can bring about the refusal below. For example, stereo with the feature
    // tracker and `forceUnrectified` gives useDepth true and useRectified false.
    const bool useRectified = (c.useStereo || c.forceRectified) && !c.forceUnrectified;
    const bool useDepth = c.useStereo && (c.useFeatureTracker || c.useColor || c.useGrayDepth);
    if (useDepth && !useRectified) {
        binding::throwSdkError(
            "this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not supported");
    }
    imuToCameraLeft = {};
    // Runs before any node is created, so what it refuses leaves the caller's pipeline untouched.
    // It also ensures a key-frame interval of at least 1 whenever SLAM is on, which the modulo in
    // the device script relies on.
    vexolanConfigurationYAML = buildInternalYaml(c);

    // IMU.
    imu = NodeHandle::create(pipeline.attr("createIMU")(), imuKind);
    xoutImu = makeXLink(pipeline, true, "imu");
    if (c.imuFrequencyHz != 0) {
        std::fprintf(stderr, "Vexolan SDK: WARN: ignored deprecated configuration.imuFrequencyHz. Use "
                             "accFrequencyHz and gyroFrequencyHz instead\n");
    }
    imu.node.attr("enableIMUSensor")(depthaiValue({"IMUSensor", "ACCELEROMETER_RAW"}), c.accFrequencyHz);
    imu.node.attr("enableIMUSensor")(depthaiValue({"IMUSensor", "GYROSCOPE_RAW"}), c.gyroFrequencyHz);
    imu.node.attr("setBatchReportThreshold")(c.fastImu ? 0 : 8);
    imu.node.attr("setMaxBatchReports")(c.fastImu ? 0 : 15);
    link(imu.port("out"), inputOf(xoutImu));

    // An IMU-only graph ends here: all camera, image and control handles keep `created` false, and
    // the combination checks further down are not reached.
    if (c.disableCameras) return;

    // Stereo.
    if (useRectified || useDepth) {
        // Also created without `useStereo` when `forceRectified` is set; the node then serves only
        // to rectify.
        stereo = NodeHandle::create(pipeline.attr("createStereoDepth")(), stereoDepthKind);
        if (useDepth) {
            stereo.node.attr("setLeftRightCheck")(true);
            // Subpixel and extended disparity are set as opposites, so the two are never on
            // together.
            stereo.node.attr("setSubpixel")(!c.extendedDisparity);
            // Depth implies `useStereo`, where the left camera is the primary one, so depth lines
            // up with the primary image.
            stereo.node.attr("setDepthAlign")(
                depthaiValue({"RawStereoDepthConfig", "AlgorithmControl", "DepthAlign", "RECTIFIED_LEFT"}));
        } else {
            // No depth is streamed in this case, so the matching options are switched off or left
            // plain and only the rectified outputs get linked.
            stereo.configuration.attr("setConfidenceThreshold")(200);
            stereo.configuration.attr("setMedianFilter")(
                depthaiValue({"StereoDepthProperties", "MedianFilter", "MEDIAN_OFF"}));
            stereo.node.attr("setRectifyEdgeFillColor")(0);
            stereo.node.attr("setLeftRightCheck")(false);
            stereo.node.attr("setSubpixel")(false);
        }
        stereo.node.attr("setExtendedDisparity")(c.extendedDisparity);
        stereo.node.attr("setRectification")(true);
    }

    const MonoResolution mono = monoResolution(c.inputResolution);

    // Colour.
    if (c.useColor) {
        // With `useStereo`, colour alone already makes useDepth true, so colour plus stereo always
        // needs the feature tracker. The IMU and stereo nodes have been added by the time this
        // throws.
        if (useDepth && !c.useFeatureTracker) binding::throwSdkError("RGBD is currently not supported without feature tracker");
        const ColorResolution colorSize = colorResolution("1080p", mono.height);
        color = NodeHandle::create(pipeline.attr("createColorCamera")(), colorCameraKind);
        color.node.attr("setBoardSocket")(depthaiValue({"CameraBoardSocket", "CAM_A"}));
        color.node.attr("setResolution")(colorSize.sensorResolution);
        color.node.attr("setColorOrder")(depthaiValue({"ColorCameraProperties", "ColorOrder", "RGB"}));
        color.node.attr("setPreviewSize")(colorSize.imageWidth, colorSize.imageHeight);
    }

    // Mono cameras.
    auto makeMono = [&](const char *socket) {
        MonoCameraNode handle = NodeHandle::create(pipeline.attr("createMonoCamera")(), monoCameraKind);
        handle.node.attr("setBoardSocket")(depthaiValue({"CameraBoardSocket", socket}));
        handle.node.attr("setResolution")(mono.sensorResolution);
        return handle;
    };
    // Stereo or a stereo node needs both cameras. A plain single-camera graph has just the right
    // one, and colour without either has no mono camera at all.
    if (c.useStereo || stereo.created) monoLeft = makeMono("CAM_B");
    if (c.useStereo || stereo.created || (!color.created && !c.useStereo)) monoRight = makeMono("CAM_C");
    // Copied only after both cameras were made, since a copy of a handle does not see a later
    // `create`.
    monoPrimary = c.useStereo ? monoLeft : monoRight;
    monoSecondary = c.useStereo ? monoRight : monoLeft;

    // Image streams and their sinks.
    if (!c.useFeatureTracker || !useDepth) {
        // With the feature tracker, stereo implies depth, so this block is then entered only
        // without `useStereo`. Gray depth sends the primary image and depth, hence no secondary
        // stream.
        xoutPrimary = makeXLink(pipeline, true, "primary");
        if (c.useStereo && !c.useGrayDepth) xoutSecondary = makeXLink(pipeline, true, "secondary");
    }
    if (!color.created) {
        xoutLeft = c.useStereo ? xoutPrimary : xoutSecondary;
        xoutRight = c.useStereo ? xoutSecondary : xoutPrimary;
    }
    // With colour both are empty here, because `xoutLeft` and `xoutRight` were not assigned.
    py::object leftSink = inputOf(xoutLeft);
    py::object rightSink = inputOf(xoutRight);
    py::object primarySink;

    // Feature tracker.
    if (c.useFeatureTracker) {
        featureTracker = NodeHandle::create(pipeline.attr("createFeatureTracker")(), featureTrackerKind);
        featureTracker.node.attr("setHardwareResources")(2, 2);
        xoutFeatures = makeXLink(pipeline, true, "trackedFeatures");
        const py::object trackerInput = featureTracker.port("inputImage");
        // The tracker gets one image source: the gray colour preview, the rectified left image
        // with stereo, or else the right camera. In the last case both `rightSink` and
        // `primarySink` are set, because the image comes from the stereo node when rectification
        // is forced and from the camera otherwise.
        if (color.created) {
            imageManip = NodeHandle::create(pipeline.attr("createImageManip")(), imageManipKind);
            link(color.port("preview"), imageManip.port("inputImage"));
            imageManip.configuration.attr("setFrameType")(depthaiValue({"ImgFrame", "Type", "GRAY8"}));
            link(imageManip.port("out"), trackerInput);
        } else if (c.useStereo) {
            leftSink = trackerInput;
            rightSink = inputOf(xoutSecondary);
        } else {
            rightSink = trackerInput;
            leftSink = inputOf(xoutSecondary);
            primarySink = trackerInput;
        }
        // The host receives the attributes of each tracked frame without its pixels; full images
        // for SLAM come from the key-frame scripts.
        if (xoutPrimary.created) {
            link(featureTracker.port("passthroughInputImage"), xoutPrimary.port("input"));
            xoutPrimary.node.attr("setMetadataOnly")(true);
        }
        link(featureTracker.port("outputFeatures"), xoutFeatures.port("input"));
    } else {
        primarySink = inputOf(xoutPrimary);
    }

    // Key-frame scripts: the host gets full images of every N-th frame only.
    auto makeScript = [&](ScriptNode &script, XLinkNode &xout, const char *suffix) {
        // The io object is indexed for "out" and "in" by the names the script text uses, so these
        // must stay equal to those in `frameSubsamplingScript`. With N = 5, frames 0, 5 and 10
        // carry image data.
        script = NodeHandle::create(pipeline.attr("create")(depthaiValue({"node", "Script"})), scriptKind);
        script.node.attr("setScript")(frameSubsamplingScript(c.keyframeCandidateEveryNthFrame));
        xout = makeXLink(pipeline, true, suffix);
        link(script.outputs["out"], xout.port("input"));
    };
    // Without the tracker the image streams already bring full frames, so no scripts are needed.
    if (c.useSlam && c.useFeatureTracker) {
        makeScript(primaryScript, xoutPrimaryScript, "primaryScript");
        if ((c.useStereo || stereo.created) && !color.created) {
            makeScript(secondaryScript, xoutSecondaryScript, "secondaryScript");
        }
    }
    // The io object of a script that was not created is null and must not be indexed.
    const py::object primaryScriptInput = primaryScript.created ? primaryScript.inputs["in"] : py::object();
    const py::object secondaryScriptInput = secondaryScript.created ? secondaryScript.inputs["in"] : py::object();
    py::object leftScriptInput, rightScriptInput;
    if (!color.created) {
        leftScriptInput = c.useStereo ? primaryScriptInput : secondaryScriptInput;
        rightScriptInput = c.useStereo ? secondaryScriptInput : primaryScriptInput;
    }

    // Camera links.
    if (stereo.created) {
        link(monoLeft.port("out"), stereo.port("left"));
        link(monoRight.port("out"), stereo.port("right"));
        if (color.created) link(color.port("preview"), primaryScriptInput);
        // One output may feed several inputs. With stereo, tracker and SLAM, the rectified left
        // image goes to the tracker and the primary script, and the right one to the secondary
        // script only.
        link(stereo.port("rectifiedLeft"), leftSink);
        link(stereo.port("rectifiedLeft"), leftScriptInput);
        link(stereo.port("rectifiedRight"), rightSink);
        link(stereo.port("rectifiedRight"), rightScriptInput);
        if (useDepth) {
            xoutDepth = makeXLink(pipeline, true, "depth");
            link(stereo.port("depth"), xoutDepth.port("input"));
        }
    } else if (c.useStereo) {
        // Reached only with `forceUnrectified` and no depth: the raw camera images go straight to
        // the host.
        link(monoLeft.port("out"), leftSink);
        link(monoRight.port("out"), rightSink);
        link(monoLeft.port("out"), leftScriptInput);
        link(monoRight.port("out"), rightScriptInput);
    } else {
        // Without stereo and colour the right camera was always created above, so its port exists.
        const py::object source = color.created ? color.port("preview") : monoPrimary.port("out");
        link(source, primarySink);
        link(source, primaryScriptInput);
    }

    // Auto exposure over the camera-control stream.
    if (c.useVioAutoExposure) {
        // Only a warning; the control stream is still built.
        if (c.useFeatureTracker && !c.useSlam) {
            std::fprintf(stderr,
                         "Vexolan SDK: WARN: useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False\n");
        }
        // One stream feeds every camera present, so a single control message reaches them all.
        xinControl = makeXLink(pipeline, false, "control");
        const py::object control = xinControl.port("out");
        if (monoRight.created) link(control, monoRight.port("inputControl"));
        if (monoLeft.created) link(control, monoLeft.port("inputControl"));
        if (color.created) link(control, color.port("inputControl"));
    }
}

} // namespace vexolan::daiPlugin
