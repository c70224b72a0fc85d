#ifndef VEXOLAN_RECONSTRUCTION_MESH_EXPORT_HPP
#define VEXOLAN_RECONSTRUCTION_MESH_EXPORT_HPP

#include <cstddef>
#include <string>

// The names of the files that Mesh::writeObj writes: beside a textured mesh's
// OBJ go its material library and one PNG per texture page, named after the
// OBJ. Only text, so that the output checks can name the files before a mesh
// exists.
namespace reconstruction {

struct MeshFileNames {
    // Up to and including the last '/'; empty when the path has none.
    std::string directory;
    // The file name without its last extension.
    std::string baseName;
};

inline MeshFileNames meshFileNames(const std::string &objPath) {
    MeshFileNames names;
    const std::size_t slash = objPath.rfind('/');
    std::string fileName = objPath;
    if (slash != std::string::npos) {
        names.directory = objPath.substr(0, slash + 1);
        fileName = objPath.substr(slash + 1);
    }
    const std::size_t dot = fileName.rfind('.');
    names.baseName = dot == std::string::npos ? fileName : fileName.substr(0, dot);
    return names;
}

// The material library's file name, beside the OBJ.
inline std::string materialName(const MeshFileNames &names) { return names.baseName + ".mtl"; }

// The file name of texture page i, beside the OBJ: "<base>_<i>.png".
inline std::string texturePageName(const MeshFileNames &names, std::size_t i) {
    return names.baseName + "_" + std::to_string(i) + ".png";
}

// Whether the file name is one that a texture page may take ("<base>_<digits>.png"):
// how many pages a mesh has is known only once it is written.
inline bool isTexturePageName(const MeshFileNames &names, const std::string &fileName) {
    const std::string prefix = names.baseName + "_";
    const std::string suffix = ".png";
    if (fileName.size() <= prefix.size() + suffix.size()) return false;
    if (fileName.compare(0, prefix.size(), prefix) != 0) return false;
    if (fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    const std::string number = fileName.substr(prefix.size(), fileName.size() - prefix.size() - suffix.size());
    return number.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace reconstruction

#endif
