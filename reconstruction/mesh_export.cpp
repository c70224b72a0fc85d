// The mesh as a Wavefront OBJ file, with a material library and one PNG per texture page.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <lodepng.h>

#include "reconstruction/mesh.hpp"
#include "reconstruction/texture_png.hpp"
#include "util/error.hpp"
#include "util/system.hpp"

namespace reconstruction {
namespace {

struct MeshFileNames {
    // Up to and including the last '/'; empty when the path has none.
    std::string directory;
    // The file name without its last extension.
    std::string baseName;
};

MeshFileNames meshFileNames(const std::string &path) {
    MeshFileNames names;
    const std::size_t slash = path.rfind('/');
    std::string fileName = path;
    if (slash != std::string::npos) {
        names.directory = path.substr(0, slash + 1);
        fileName = path.substr(slash + 1);
    }
    const std::size_t dot = fileName.rfind('.');
    names.baseName = dot == std::string::npos ? fileName : fileName.substr(0, dot);
    return names;
}

// Closes the file and warns when anything written to it was lost.
void finishFile(std::ofstream &file, const std::string &path) {
    file.flush();
    const bool written = file.good();
    file.close();
    if (!written || file.fail()) util::warn("Could not write %s", path.c_str());
}

} // namespace

void writeTexturePng(const cv::Mat &page, const std::string &path) {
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
    unsigned error = lodepng::encode(encoded, packed.data(), width, height, state);
    if (error == 0) error = lodepng::save_file(encoded, path);
    if (error != 0) util::fatal("Failed to save image %s.", path.c_str());
}

void Mesh::writeObj(const std::string &path) const {
    const MeshFileNames names = meshFileNames(path);
    if (!names.directory.empty() && !util::isDirectory(names.directory)) {
        if (!util::makeDirectories(names.directory)) {
            util::fatal("Could not create directory: %s", names.directory.c_str());
        }
    }
    std::ofstream obj(path, std::ios::out | std::ios::trunc);
    if (!obj.is_open()) {
        util::warn("Could not write %s", path.c_str());
        return;
    }

    if (!textures.empty()) {
        const std::string materialName = names.baseName + ".mtl";
        const std::string materialPath = names.directory + materialName;
        std::ofstream material(materialPath, std::ios::out | std::ios::trunc);
        if (!material.is_open()) util::warn("Could not write %s", materialPath.c_str());
        obj << "mtllib " << materialName << "\n";
        for (std::size_t i = 0; i < textures.size(); ++i) {
            if (textures[i].empty()) continue;
            const std::string pngName = names.baseName + "_" + std::to_string(i) + ".png";
            material << "newmtl texture" << i << "\n"
                     << "Ka 1.000 1.000 1.000\n"
                     << "Kd 1.000000 1.000000 1.000000\n"
                     << "Tr 1.000000\n"
                     << "illum 1\n"
                     << "Ns 0.000000\n"
                     << "map_Kd " << pngName << "\n";
            writeTexturePng(textures[i], names.directory + pngName);
        }
        if (material.is_open()) finishFile(material, materialPath);
    }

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
    finishFile(obj, path);
}

} // namespace reconstruction
