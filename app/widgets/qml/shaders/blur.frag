#version 440
layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec2 pixelStep;  // one pixel along the blur's direction, in texture units
};
layout(binding = 1) uniform sampler2D source;

// One direction of a Gaussian blur of sigma 5 (three sigma each way), with
// mirrored edges.
void main() {
    vec4 sum = vec4(0.0);
    float total = 0.0;
    for (int i = -15; i <= 15; ++i) {
        float w = exp(-float(i * i) / 50.0);
        vec2 uv = qt_TexCoord0 + pixelStep * float(i);
        uv = 1.0 - abs(1.0 - abs(uv));
        sum += texture(source, uv) * w;
        total += w;
    }
    fragColor = sum / total * qt_Opacity;
}
