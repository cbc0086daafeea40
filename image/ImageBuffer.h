#pragma once

// The firmware image the executable carries: the raw user area of the default profile.
inline constexpr const char* kEmbeddedImageType = "HEXDATA";
inline constexpr const char* kEmbeddedImageName = "HexData1";
inline constexpr unsigned kEmbeddedImageSize = 262144;
