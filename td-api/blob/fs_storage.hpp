#pragma once
// Objects as files under one directory. Every object path is walked one
// segment at a time from the root, never following a symbolic link, so no
// key reaches a file outside the root, whatever links lie inside it.
// Writes go to a temporary file beside the object, then rename over it:
// readers see the old object or the new one, never a part.

#include <filesystem>
#include <functional>
#include <memory>

#include "td-api/blob/object_storage.hpp"

namespace td::api::blob {

class FsObjectStorage final : public ObjectStorage {
 public:
  // `root` must be an existing directory given by its canonical path.
  explicit FsObjectStorage(std::filesystem::path root) : root_(std::move(root)) {}

  ObjectResult<void> put(const ObjectPath& path, std::string bytes) override;
  // Copied in pieces, never held whole.
  ObjectResult<void> put_file(const ObjectPath& path, const std::filesystem::path& file) override;
  ObjectResult<std::string> get(const ObjectPath& path) override;
  ObjectResult<void> remove(const ObjectPath& path) override;
  ObjectResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix) override;

  const std::filesystem::path& root() const { return root_; }

 private:
  ObjectResult<void> write_object(const ObjectPath& path,
                                  const std::function<ObjectResult<void>(int fd)>& fill);
  std::filesystem::path root_;
};

}  // namespace td::api::blob
