#version 440
layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    float radius;  // corner radius in pixels
    float boxWidth;
    float boxHeight;
};
layout(binding = 1) uniform sampler2D source;

// Keeps what lies inside the box with rounded corners, with a one-pixel soft edge.
void main() {
    vec2 size = vec2(boxWidth, boxHeight);
    vec2 p = qt_TexCoord0 * size;
    vec2 q = abs(p - size * 0.5) - (size * 0.5 - vec2(radius));
    float d = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - radius;
    float inside = clamp(0.5 - d, 0.0, 1.0);
    fragColor = texture(source, qt_TexCoord0) * inside * qt_Opacity;
}
