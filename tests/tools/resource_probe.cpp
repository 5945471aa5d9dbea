// Test helper: an executable that carries the embedded resources like the real
// programs do. `qvt_resource_probe <unpack base>` unpacks them under the given
// folder, loads the configuration from there and prints what it found, with
// the hash of the blob computed at run time.
#include <cstdio>

#include "core/config/catalog.h"
#include "core/config/config.h"
#include "core/config/resources.h"
#include "core/config/sources.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::filesystem::path dir = qvt::unpack_embedded_resources(argv[1]);
  if (dir.empty()) return 1;
  // The hash built in must be the one the blob has.
  std::printf("content_hash=%s\n", qvt::resource_content_hash(qvt::embedded_resources()).c_str());
  qvt::ConfigPaths paths;
  paths.catalog_dir = dir / "Code" / "catalog";
  qvt::load_configuration(paths);
  std::printf("resource_dir=%s\ncomponents=%zu\narchives=%zu\ncomponent_sources=%zu\n", dir.c_str(),
              qvt::components_config().size(), qvt::catalog_archives().size(),
              qvt::component_sources_config().size());
  return 0;
}
