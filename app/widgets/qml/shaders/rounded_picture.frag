#version 440
layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    float radius;  // corner radius in pixels
    float boxWidth;
    float boxHeight;
    float partX;  // where this part of the box starts, in pixels
    float partY;
    float partWidth;
    float partHeight;
};
layout(binding = 1) uniform sampler2D source;

// One part of a box with rounded corners showing `source` stretched over the whole box: keeps what
// lies inside the rounded edge, with a one-pixel soft edge.
void main() {
    vec2 size = vec2(boxWidth, boxHeight);
    vec2 p = vec2(partX, partY) + qt_TexCoord0 * vec2(partWidth, partHeight);
    vec2 q = abs(p - size * 0.5) - (size * 0.5 - vec2(radius));
    float d = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - radius;
    float inside = clamp(0.5 - d, 0.0, 1.0);
    fragColor = texture(source, p / size) * inside * qt_Opacity;
}
