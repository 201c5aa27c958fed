// The version of quarn and of its companion programs (quarn-repo,
// quarn-https), which are released together.
#pragma once

inline constexpr char program_version[] = "1.0.0";
