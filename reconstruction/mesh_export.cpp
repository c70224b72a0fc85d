// The mesh as a Wavefront OBJ file, with a material library and one PNG per texture page.

#include <algorithm>
#include <cerrno>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <lodepng.h>

#include "reconstruction/mesh.hpp"
#include "reconstruction/mesh_export.hpp"
#include "reconstruction/texture_png.hpp"
#include "util/error.hpp"
#include "util/file_output.hpp"
#include "util/format.hpp"
#include "util/system.hpp"

namespace reconstruction {
namespace {

// The page as PNG bytes. A page of another type and one that cannot be encoded
// are fatal; the path only names the page in the message.
std::vector<unsigned char> encodeTexturePng(const cv::Mat &page, const std::string &path) {
    const unsigned width = static_cast<unsigned>(page.cols);
    const unsigned height = static_cast<unsigned>(page.rows);
    std::vector<unsigned char> packed;
    LodePNGColorType colorType;
    unsigned bitDepth = 8;
    switch (page.type()) {
    case CV_8UC1:
        colorType = LCT_GREY;
        packed.reserve(static_cast<std::size_t>(width) * height);
        for (int r = 0; r < page.rows; ++r) {
            const unsigned char *row = page.ptr<unsigned char>(r);
            packed.insert(packed.end(), row, row + width);
        }
        break;
    case CV_16UC1:
        colorType = LCT_GREY;
        bitDepth = 16;
        packed.reserve(static_cast<std::size_t>(width) * height * 2);
        for (int r = 0; r < page.rows; ++r) {
            const std::uint16_t *row = page.ptr<std::uint16_t>(r);
            for (unsigned c = 0; c < width; ++c) {
                // PNG stores 16-bit samples with the high byte first.
                packed.push_back(static_cast<unsigned char>(row[c] >> 8));
                packed.push_back(static_cast<unsigned char>(row[c] & 0xff));
            }
        }
        break;
    case CV_8UC3:
    case CV_8UC4: {
        const int channels = page.channels();
        colorType = channels == 3 ? LCT_RGB : LCT_RGBA;
        packed.reserve(static_cast<std::size_t>(width) * height * channels);
        for (int r = 0; r < page.rows; ++r) {
            const unsigned char *row = page.ptr<unsigned char>(r);
            for (unsigned c = 0; c < width; ++c) {
                const unsigned char *pixel = row + static_cast<std::size_t>(c) * channels;
                packed.insert(packed.end(), {pixel[2], pixel[1], pixel[0]});
                if (channels == 4) packed.push_back(pixel[3]);
            }
        }
        break;
    }
    default:
        util::fatal("unsupported image type");
    }
    // The file keeps the page's own colour type and depth: no palette or narrower depth chosen
    // from the content, so readers get back the type that was written.
    lodepng::State state;
    state.info_raw.colortype = colorType;
    state.info_raw.bitdepth = bitDepth;
    state.info_png.color.colortype = colorType;
    state.info_png.color.bitdepth = bitDepth;
    state.encoder.auto_convert = 0;
    std::vector<unsigned char> encoded;
    if (lodepng::encode(encoded, packed.data(), width, height, state) != 0) {
        util::fatal("Failed to save image %s.", path.c_str());
    }
    return encoded;
}

void writeBytes(std::ostream &stream, const std::vector<unsigned char> &bytes) {
    stream.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Puts the files of one mesh in place together, the OBJ, which names the others,
// last. What is still buffered in every file is written out before the first
// rename, so a full disk or a size limit is found while every earlier file is
// intact, and such a save leaves the earlier mesh whole, pages included.
bool commitTogether(std::vector<std::unique_ptr<util::FileReplacement>> &files) {
    auto failed =
        std::find_if(files.begin(), files.end(), [](const auto &file) { return !file->stream().flush(); });
    if (failed != files.end()) {
        // Fails, removes the partial file and reports it.
        (*failed)->commit();
    } else {
        failed = std::find_if(files.begin(), files.end(), [](const auto &file) { return !file->commit(); });
        if (failed == files.end()) return true;
    }
    // The files after it are dropped unwritten; the OBJ is the one the user asked for.
    if (failed + 1 != files.end()) {
        util::reportWriteFailure(files.back()->path(),
            util::format("its file %s could not be written; the mesh is written whole or not at all",
                (*failed)->path().c_str()));
    }
    return false;
}

} // namespace

bool writeTexturePng(const cv::Mat &page, const std::string &path) {
    util::FileReplacement file(path);
    writeBytes(file.stream(), encodeTexturePng(page, path));
    return file.commit();
}

bool Mesh::writeObj(const std::string &path) const {
    const MeshFileNames names = meshFileNames(path);
    if (!names.directory.empty() && !util::isDirectory(names.directory)) {
        if (!util::makeDirectories(names.directory)) {
            const int error = errno;
            util::reportWriteFailure(path, util::format("cannot create the folder %s: %s", names.directory.c_str(),
                                               util::systemErrorText(error).c_str()));
            return false;
        }
    }
    // Every page is encoded before any file is begun, so a fatal page leaves no partial file.
    std::vector<std::vector<unsigned char>> pages(textures.size());
    for (std::size_t i = 0; i < textures.size(); ++i) {
        if (textures[i].empty()) continue;
        pages[i] = encodeTexturePng(textures[i], names.directory + texturePageName(names, i));
    }
    std::vector<std::unique_ptr<util::FileReplacement>> files;
    if (!textures.empty()) {
        auto material = std::make_unique<util::FileReplacement>(names.directory + materialName(names));
        for (std::size_t i = 0; i < textures.size(); ++i) {
            if (textures[i].empty()) continue;
            material->stream() << "newmtl texture" << i << "\n"
                               << "Ka 1.000 1.000 1.000\n"
                               << "Kd 1.000000 1.000000 1.000000\n"
                               << "Tr 1.000000\n"
                               << "illum 1\n"
                               << "Ns 0.000000\n"
                               << "map_Kd " << texturePageName(names, i) << "\n";
            files.push_back(std::make_unique<util::FileReplacement>(names.directory + texturePageName(names, i)));
            writeBytes(files.back()->stream(), pages[i]);
        }
        // After the pages it names.
        files.push_back(std::move(material));
    }
    files.push_back(std::make_unique<util::FileReplacement>(path));
    std::ostream &obj = files.back()->stream();
    if (!textures.empty()) obj << "mtllib " << materialName(names) << "\n";

    for (const Eigen::Vector3f &p : positions) obj << "v " << p.x() << " " << p.y() << " " << p.z() << "\n";
    for (const Eigen::Vector3f &n : normals) obj << "vn " << n.x() << " " << n.y() << " " << n.z() << "\n";
    for (const Eigen::Vector2f &uv : uvs) obj << "vt " << uv.x() << " " << uv.y() << "\n";

    const bool hasUvs = !faceUvs.empty();
    const bool hasNormals = !faceNormals.empty();
    for (const TextureGroup &group : getFacesGroupedByTextureId()) {
        if (!textures.empty()) obj << "usemtl texture" << group.first << "\n";
        for (const std::size_t f : group.second) {
            obj << "f";
            for (int k = 0; k < 3; ++k) {
                obj << " " << faces[f][k] + 1u;
                if (hasUvs || hasNormals) obj << "/";
                if (hasUvs) obj << faceUvs.at(f)[k] + 1u;
                if (hasNormals) obj << "/" << faceNormals.at(f)[k] + 1u;
            }
            obj << "\n";
        }
    }
    return commitTogether(files);
}

} // namespace reconstruction
