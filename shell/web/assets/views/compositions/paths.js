// "/api/hyperframes/..." with each part encoded: ids never leave their segment.
export const hfPath = (...parts) => ["/api/hyperframes", ...parts].map((p, i) => (i ? encodeURIComponent(p) : p)).join("/");
export const compPath = (id, ...rest) => hfPath("compositions", id, ...rest);
