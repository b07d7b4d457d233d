// "/api/music/<id>/..." with each part encoded: ids never leave their segment.
export const trackPath = (id, ...rest) => ["/api/music", id, ...rest].map((p, i) => (i ? encodeURIComponent(p) : p)).join("/");
