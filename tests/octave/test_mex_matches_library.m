function test_mex_matches_library()
% Orvanel.mex gives the core library's result bit for bit, in the host's
% layout: diffuse(y, x, k) and the specular-free file are exactly what the
% library computes for pixel (y, x), channel k. The images are small,
% asymmetric and have distinct planes, and every one really has pixels the
% removal changes, so a swapped axis or channel, a lost bit of precision or
% a different engine cannot pass.
  addpath(orvanel_env('MEX_DIR'));
  [~, cleanup] = orvanel_scratch();

  % name, image
  cases = {
    '7x11 wide',                  orvanel_highlight_image(7, 11, 1)
    '11x7 tall',                  orvanel_highlight_image(11, 7, 2)
    '24x31 larger highlight',     orvanel_highlight_image(24, 31, 1)
    '3x3 one interior pixel',     highlight_3x3()
    '9x13 planes in other order', orvanel_highlight_image(9, 13, 1)(:, :, [3 1 2])
  };
  failures = {};
  for i = 1:rows(cases)
    [name, img] = cases{i, :};
    [expected, expected_ppm] = orvanel_library_result(img);
    failures = orvanel_expect(failures, ~isequal(orvanel_bits(expected), orvanel_bits(double(single(img)))), ...
                              '%s: fixture has no pixel the removal changes', name);
    evalc('diffuse = Orvanel(img);');
    failures = orvanel_expect(failures, isequal(size(diffuse), size(img)), ...
                              '%s: size %s, expected %s', name, mat2str(size(diffuse)), mat2str(size(img)));
    failures = orvanel_expect(failures, isa(diffuse, 'double') && isreal(diffuse), '%s: not a real double array', name);
    if isequal(size(diffuse), size(img))
      differ = find(orvanel_bits(diffuse) ~= orvanel_bits(expected));
      if ~isempty(differ)
        [y, x, k] = ind2sub(size(img), differ(1));
        failures{end + 1} = sprintf('%s: differs from the library at %d value(s), first (%d,%d,%d): %.9g vs %.9g', ...
                                    name, numel(differ), y, x, k, diffuse(differ(1)), expected(differ(1)));
      end
    end
    failures = orvanel_expect(failures, isequal(orvanel_read_bytes('specular_free.ppm'), expected_ppm), ...
                              '%s: specular_free.ppm differs from the library''s', name);
  end
  orvanel_report(failures);
end

function img = highlight_3x3()
% The smallest image with an interior pixel: a highlight on the centre of
% one material, whose removal brings the centre back to (200, 80, 40).
  img = repmat(reshape([200 80 40], 1, 1, 3), 3, 3);
  img(2, 2, :) = img(2, 2, :) + 70;
  img(2, 3, :) = img(2, 3, :) + 10;
  img(1, :, 2) = [81 85 90];
end
