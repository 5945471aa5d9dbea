# The three build variants: id and canonical executable name.
# Keep in step with VARIANT_CONFIG in src/core/base/variants.cpp.
set(QVT_VARIANTS full auto light)
set(QVT_CANONICAL_NAME_full  "QVT-Morvane")
set(QVT_CANONICAL_NAME_auto  "QVT-Morvane-Auto")
set(QVT_CANONICAL_NAME_light "QVT-Morvane-Min")
