function img = orvanel_highlight_image(M, N, variant)
% An M-by-N-by-3 test photograph on 0-255 with specular highlights: two
% shaded diffuse materials split by a slanted edge, white highlights added
% off the centre (so that nothing is symmetric in rows, columns or
% channels), a few dark pixels, and some values clipped at 255.
%
% VARIANT (1, 2, ...) moves the highlights and changes the colours.
  if nargin < 3
    variant = 1;
  end
  [x, y] = meshgrid(0:N-1, 0:M-1);
  v = variant - 1;
  colA = [0.80 0.35 0.20] + [-0.05 0.07 0.02] * v;
  colB = [0.25 0.55 0.75] + [0.04 -0.06 0.03] * v;
  first = (x + (0.45 + 0.1 * v) * y) < 0.55 * N;
  shade = 0.55 + 0.45 * (1 - ((x - 0.3 * N).^2 + (y - 0.4 * M).^2) / (M^2 + N^2));
  img = zeros(M, N, 3);
  for c = 1:3
    img(:, :, c) = 230 * shade .* (first * colA(c) + ~first * colB(c));
  end
  cx = (0.62 - 0.2 * v) * (N - 1);
  cy = (0.35 + 0.15 * v) * (M - 1);
  spot = 120 * exp(-((x - cx).^2 / (0.06 * N^2 + 1) + (y - cy).^2 / (0.05 * M^2 + 1)));
  spot = spot + 60 * exp(-((x - 0.2 * (N - 1)).^2 + (y - 0.8 * (M - 1)).^2) / 2);
  img = min(img + spot, 255);
  % Dark pixels (all channels below 10) in one corner, never changed.
  img(M, N, :) = reshape([3.5 7.25 1.125], 1, 1, 3);
  if M > 2
    img(M - 1, N, :) = reshape([9.9 0 4], 1, 1, 3);
  end
end
