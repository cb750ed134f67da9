// Host-side tensor records of DeepFilterNet2: features handed to the forward
// graph and the outputs read back from it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace engine::enhance {

// Four dims and their row-major values (last dim fastest), zero-filled.
struct DeepFilterNet2HostTensor {
    std::array<std::int64_t, 4> dims{0, 0, 0, 0};
    std::vector<float> values;

    DeepFilterNet2HostTensor() = default;
    DeepFilterNet2HostTensor(std::int64_t d0, std::int64_t d1, std::int64_t d2, std::int64_t d3);
};

// One graph output: its logical shape (outermost first) and values.
struct DeepFilterNet2OutputTensor {
    std::vector<std::int64_t> dims;
    std::vector<float> values;
};

struct DeepFilterNet2ForwardOutputs {
    DeepFilterNet2OutputTensor mask;          // [1, 1, T, 32]
    DeepFilterNet2OutputTensor coefficients;  // [1, T, 96, 10]
    DeepFilterNet2OutputTensor lsnr;          // [1, T, 1]
    DeepFilterNet2OutputTensor alpha;         // [1, T, 1]
};

// `values` as a [1, C, T, F] host tensor; "DeepFilterNet2 <name> shape must be
// [1,C,T,F]" / "DeepFilterNet2 <name> value count mismatch" otherwise.
DeepFilterNet2HostTensor deepfilternet2_to_host_tensor(const std::vector<std::int64_t>& dims,
                                                       const std::vector<float>& values, const std::string& name);

}  // namespace engine::enhance
