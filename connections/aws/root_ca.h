#pragma once
// The public certificate Amazon Root CA 1 in PEM form, the default trust anchor of AWS IoT Core.
#include <string_view>

namespace voq::connections::aws {

std::string_view AmazonRootCA1();

}  // namespace voq::connections::aws
